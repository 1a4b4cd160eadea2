#include "platform/files.hpp"

#include <windows.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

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

std::expected<void, FileError> write_new(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_from_win(path, GetLastError()));
  bool ok = write_all(h, data) && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(error_from_win(path, err));
  return {};
}
}  // namespace

std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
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
  if (auto r = write_new(tmp, data); !r) {
    DeleteFileW(tmp.c_str());
    return r;
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(error_from_win(path, GetLastError()));
  return {};
}

std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data) {
  return write_new(path, data);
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
