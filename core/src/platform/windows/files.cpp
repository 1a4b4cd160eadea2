#include "platform/files.hpp"

#include <windows.h>
#include <aclapi.h>

#include <optional>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/security.hpp"

namespace tovmira {

namespace {
std::string system_message(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
                           0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  if (buf != nullptr) LocalFree(buf);
  text = std::string(trim_ascii(text));
  if (text.empty()) text = strf("error {}", static_cast<unsigned long>(err));
  return text;
}

FileError error_from_win(const std::filesystem::path& path, DWORD err) {
  FileErrorKind kind = FileErrorKind::other;
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) kind = FileErrorKind::not_found;
  if (err == ERROR_ACCESS_DENIED) kind = FileErrorKind::access_denied;
  return {kind, strf("{}: {}", path_to_utf8(path), system_message(err))};
}

bool write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// `sddl` is the new file's descriptor; empty: the folder's list, inherited.
std::expected<void, FileError> write_new(const std::filesystem::path& path, std::string_view data, DWORD disposition,
                                         const std::wstring& sddl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  std::optional<Sddl> sd;
  if (!sddl.empty()) {
    sd.emplace(sddl);
    if (!sd->ok()) return std::unexpected(error_from_win(path, GetLastError()));
    sa.lpSecurityDescriptor = sd->get();
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_from_win(path, GetLastError()));
  bool ok = write_all(h, data) && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(error_from_win(path, err));
  return {};
}

std::expected<void, FileError> replace_with(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                            std::string_view data, const std::wstring& sddl) {
  // A leftover (or planted) tmp is removed, then made anew: an existing one is never reused.
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return std::unexpected(error_from_win(tmp, GetLastError()));
  if (auto r = write_new(tmp, data, CREATE_NEW, sddl); !r) {
    DeleteFileW(tmp.c_str());
    return r;
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(error_from_win(path, GetLastError()));
  return {};
}

// Through one handle that names the object itself: a link or a second name planted in the
// folder must not hand its target's rights over.
std::string set_security(const std::filesystem::path& path, const std::wstring& sddl, bool owner, bool folder) {
  const std::string p = path_to_utf8(path);
  Sddl sd(sddl);
  if (!sd.ok()) return strf("{}: {}", p, system_message(GetLastError()));
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | (owner ? WRITE_OWNER : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return strf("{}: {}", p, system_message(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  std::string why;
  if (!GetFileInformationByHandle(h, &info)) {
    why = strf("{}: {}", p, system_message(GetLastError()));
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
             ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder ||
             (!folder && info.nNumberOfLinks != 1)) {
    why = strf("{} is a link or not a plain {}; left as it is", p, folder ? "folder" : "file");
  } else {
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner) what |= OWNER_SECURITY_INFORMATION;
    DWORD r = SetSecurityInfo(h, SE_FILE_OBJECT, what, owner ? sd.owner() : nullptr, nullptr, sd.dacl(), nullptr);
    if (r != ERROR_SUCCESS) why = strf("{}: {}", p, system_message(r));
  }
  CloseHandle(h);
  return why;
}
}  // namespace

std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return {};
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // The token, the settings and the locks are the service's; nothing may be inherited from
  // ProgramData, where every user may add files.
  Sddl sd(data_folder_sddl(false));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (sd.ok()) CreateDirectoryW(dir.c_str(), &sa);
  return {};
}

std::expected<void, std::string> protect_data_dir(const std::filesystem::path& dir) {
  // Only an administrator may hand the folder to Administrators.
  const bool admin = is_administrator();
  std::string why = set_security(dir, data_folder_sddl(admin), admin, true);
  if (!why.empty()) return std::unexpected(strf("cannot protect the data folder: {}", why));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code e;
    if (entry.is_directory(e)) continue;
    std::string file_why = set_security(entry.path(), data_file_sddl(admin, false), admin, false);
    if (why.empty()) why = file_why;
  }
  if (ec && why.empty()) why = strf("{}: {}", path_to_utf8(dir), ec.message());
  if (!why.empty()) return std::unexpected(strf("cannot protect the data folder: {}", why));
  return {};
}

namespace {

// Reads to the end and closes the handle; too_large past `max` bytes.
std::expected<std::string, FileError> read_and_close(HANDLE h, const std::filesystem::path& path, std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return std::unexpected(error_from_win(path, err));
    }
    if (got == 0) break;
    if (out.size() + got > max) {
      CloseHandle(h);
      return std::unexpected(FileError{FileErrorKind::too_large, strf("{}: file too large", path_to_utf8(path))});
    }
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

HANDLE open_for_reading(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::expected<std::string, FileError> read_file(const std::filesystem::path& path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_from_win(path, GetLastError()));
  return read_and_close(h, path, SIZE_MAX);
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t max) {
  const auto not_regular = [&] {
    return std::unexpected(FileError{FileErrorKind::not_regular, strf("{}: not a regular file", path_to_utf8(path))});
  };
  // A folder cannot be opened this way at all; it would read as "access denied".
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return not_regular();
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_from_win(path, GetLastError()));
  // A pipe or a device is refused by its type before any read could wait on it.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return not_regular();
  }
  return read_and_close(h, path, max);
}

std::expected<void, FileError> write_file_replace(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                                  std::string_view data) {
  return replace_with(tmp, path, data, data_file_sddl(false, false));
}

std::expected<void, FileError> write_file_replace_readable(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& path,
                                                           std::string_view data) {
  // The tray runs as the signed-in user and needs only the token.
  return replace_with(tmp, path, data, data_file_sddl(false, true));
}

std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data) {
  return write_new(path, data, CREATE_ALWAYS, L"");
}

std::expected<AppendFile, FileError> AppendFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_from_win(path, GetLastError()));
  AppendFile f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size)) f.size_at_open_ = static_cast<uint64_t>(size.QuadPart);
  return f;
}

void AppendFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool AppendFile::append(std::string_view data) {
  return handle_ != -1 && write_all(reinterpret_cast<HANDLE>(handle_), data);
}

}  // namespace tovmira
