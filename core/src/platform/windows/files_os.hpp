// The system calls through which the data folder and its files get their rights, for the
// Windows back-end only. Tests put a recorder in front of them: Wine keeps no descriptor, so
// what the code hands the system is the only thing that can be checked there.
#pragma once
#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovmira {

struct FileOs {
  std::function<BOOL(const wchar_t* path, SECURITY_ATTRIBUTES* sa)> create_directory;
  std::function<HANDLE(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                       DWORD flags)>
      create_file;
  // SetSecurityInfo on a file handle; the result is its error code.
  std::function<DWORD(HANDLE h, SECURITY_INFORMATION what, PSID owner, PACL dacl)> set_security;
  // The owner and list of an open file or folder (freed with LocalFree); an error code.
  std::function<DWORD(HANDLE h, PSECURITY_DESCRIPTOR* sd)> get_security;
  // GetFileInformationByHandle: what a handle turned out to be.
  std::function<BOOL(HANDLE h, BY_HANDLE_FILE_INFORMATION* info)> info;
  // MoveFileExW.
  std::function<BOOL(const wchar_t* from, const wchar_t* to, DWORD flags)> move;
};

// The calls in use: the system's own unless a test replaced them.
FileOs& file_os();
FileOs real_file_os();

// A file of the data folder opened by itself, never through a link: a reparse point, a folder
// or a file with a second name is closed and refused (code 0, "... is a link or not a plain
// file"); nothing is truncated before that check. `sa` is used when the file is made.
struct OpenFailure {
  DWORD code;        // the system's error; 0: a link
  std::string text;  // names the path
};
std::expected<HANDLE, OpenFailure> open_plain_file(const std::filesystem::path& path, DWORD access, DWORD share,
                                                   SECURITY_ATTRIBUTES* sa, DWORD disposition);

// Why a data folder, read through a handle of its own, must not be used: a reparse point, an
// owner other than SYSTEM, Administrators or `me`, or an allow entry for anyone else; none
// when it is the service's.
std::optional<std::string> foreign_data_folder(DWORD attributes, PSECURITY_DESCRIPTOR sd, PSID me);

}  // namespace tovmira
