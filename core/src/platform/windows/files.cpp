#include "platform/files.hpp"

#include <windows.h>
#include <aclapi.h>

#include <optional>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/windows/files_os.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/tray_group.hpp"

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

FileError error_from_open(const std::filesystem::path& path, const OpenFailure& f) {
  if (f.code == 0) return {FileErrorKind::not_regular, f.text};
  return error_from_win(path, f.code);
}

// `sddl` is the new file's descriptor; empty: the folder's list, inherited. An existing file
// (OPEN_ALWAYS) is emptied only once it proved to be a plain file of its own.
std::expected<void, FileError> write_new(const std::filesystem::path& path, std::string_view data, DWORD disposition,
                                         const std::wstring& sddl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  std::optional<Sddl> sd;
  if (!sddl.empty()) {
    sd.emplace(sddl);
    if (!sd->ok()) return std::unexpected(error_from_win(path, GetLastError()));
    sa.lpSecurityDescriptor = sd->get();
  }
  auto h = open_plain_file(path, GENERIC_WRITE, 0, &sa, disposition);
  if (!h) return std::unexpected(error_from_open(path, h.error()));
  bool ok = SetEndOfFile(*h) && write_all(*h, data) && FlushFileBuffers(*h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(*h);
  if (!ok) return std::unexpected(error_from_win(path, err));
  return {};
}

// A reader that holds the old file without sharing its deletion blocks the rename; the file
// is then written in place through a handle that shares everything, its list set anew first.
std::expected<void, FileError> write_in_place(const std::filesystem::path& path, std::string_view data,
                                              const std::wstring& sddl) {
  Sddl sd(sddl);
  if (!sd.ok()) return std::unexpected(error_from_win(path, GetLastError()));
  auto h = open_plain_file(path, GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING);
  if (!h) return std::unexpected(error_from_open(path, h.error()));
  DWORD err = file_os().set_security(*h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     sd.dacl());
  bool ok = err == ERROR_SUCCESS;
  if (ok) {
    LARGE_INTEGER zero{};
    ok = SetFilePointerEx(*h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(*h) && write_all(*h, data) &&
         FlushFileBuffers(*h);
    if (!ok) err = GetLastError();
  }
  CloseHandle(*h);
  if (!ok) return std::unexpected(error_from_win(path, err));
  return {};
}

std::expected<void, FileError> replace_with(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                            std::string_view data, const std::wstring& sddl, bool in_place_too) {
  // A leftover (or planted) tmp is removed, then made anew: an existing one is never reused.
  if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return std::unexpected(error_from_win(tmp, GetLastError()));
  if (auto r = write_new(tmp, data, CREATE_NEW, sddl); !r) {
    DeleteFileW(tmp.c_str());
    return r;
  }
  if (file_os().move(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = GetLastError();
  if (in_place_too && (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)) {
    auto r = write_in_place(path, data, sddl);
    DeleteFileW(tmp.c_str());
    return r;
  }
  return std::unexpected(error_from_win(path, err));
}

std::string why_text(const std::filesystem::path& path, DWORD err) {
  return strf("{}: {}", path_to_utf8(path), system_message(err));
}

// A name beside `dir` that nobody could have guessed beforehand.
std::filesystem::path aside_name(const std::filesystem::path& dir) {
  uint8_t raw[6];
  random_bytes(raw);
  std::filesystem::path out = dir;
  out += path_from_utf8(strf(".{}.aside", hex_encode(raw)));
  return out;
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
  if (sd.ok()) file_os().create_directory(dir.c_str(), &sa);
  return {};
}

std::expected<std::string, std::string> protect_data_dir(const std::filesystem::path& named) {
  // An empty TOVMIRA_DIR is the current folder.
  const std::filesystem::path dir = named.empty() ? std::filesystem::path(L".") : named;
  const std::string shown = path_to_utf8(dir);
  (void)ensure_data_dir(dir);
  // The folder itself, never what a link in its place points at.
  HANDLE h = file_os().create_file(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(strf("the data folder cannot be opened: {}", why_text(dir, GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::optional<std::string> why;
  bool admins_own = false;
  if (!file_os().info(h, &info)) {
    why = "cannot be read";
  } else if (DWORD r = file_os().get_security(h, &sd); r != ERROR_SUCCESS) {
    why = "has no readable owner or list";
  } else {
    why = foreign_data_folder(info.dwFileAttributes, sd, current_user_sid().data());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    admins_own = GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner &&
                 (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  }
  if (sd) LocalFree(sd);
  CloseHandle(h);
  if (!why) {
    // Made by an administrator's own account (`set` before the install): handed to
    // Administrators, or the service, running as SYSTEM, would take it for someone else's.
    if (!admins_own && is_administrator()) {
      Sddl admins(L"O:BA");
      HANDLE w = file_os().create_file(dir.c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
      if (w != INVALID_HANDLE_VALUE) {
        if (admins.ok()) (void)file_os().set_security(w, OWNER_SECURITY_INFORMATION, admins.owner(), nullptr);
        CloseHandle(w);
      }
    }
    return std::string();
  }
  // Whoever made it keeps what they put in it, their open handles and their links: the
  // folder goes aside whole and a new one takes its name.
  const auto aside = aside_name(dir);
  if (!file_os().move(dir.c_str(), aside.c_str(), 0))
    return std::unexpected(strf("the data folder {} {} and cannot be moved aside ({})", shown, *why,
                                system_message(GetLastError())));
  const bool admin = is_administrator();
  Sddl fresh(data_folder_sddl(admin));
  SECURITY_ATTRIBUTES sa{sizeof sa, fresh.get(), FALSE};
  if (!fresh.ok() || !file_os().create_directory(dir.c_str(), &sa))
    return std::unexpected(strf("the data folder {} {}; it was moved to {} and cannot be made anew ({})",
                                shown, *why, path_to_utf8(aside), system_message(GetLastError())));
  return strf("the data folder {} {}: moved to {} and made anew", shown, *why, path_to_utf8(aside));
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
  auto h = open_plain_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING);
  if (!h) return std::unexpected(error_from_open(path, h.error()));
  return read_and_close(*h, path, SIZE_MAX);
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
  return replace_with(tmp, path, data, data_file_sddl(false), false);
}

std::expected<void, FileError> write_file_replace_readable(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& path,
                                                           std::string_view data) {
  // The trays run as the signed-in users of the group and need only the token.
  return replace_with(tmp, path, data, data_file_sddl(false, tray_group_sid_text()), true);
}

std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data) {
  return write_new(path, data, OPEN_ALWAYS, L"");
}

std::expected<AppendFile, FileError> AppendFile::open(const std::filesystem::path& path) {
  auto opened = open_plain_file(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS);
  if (!opened) return std::unexpected(error_from_open(path, opened.error()));
  HANDLE h = *opened;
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
