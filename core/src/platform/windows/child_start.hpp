// Starting a child with exactly three inherited handles, for the Windows back-ends only.
#pragma once
#include <windows.h>

#include <expected>
#include <string>

namespace tovmira {

// CreateProcessW of `app` (null: the first word of `cmdline`) with `in`, `out` and `err` as its
// standard handles and no other handle inherited, whatever else is inheritable at the moment.
// `flags` are added to EXTENDED_STARTUPINFO_PRESENT and CREATE_UNICODE_ENVIRONMENT. The
// process and thread handles, or the system's error code.
std::expected<PROCESS_INFORMATION, DWORD> start_child_with_handles(const wchar_t* app, std::wstring& cmdline,
                                                                   HANDLE in, HANDLE out, HANDLE err, DWORD flags);

}  // namespace tovmira
