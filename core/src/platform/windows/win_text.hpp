// Windows error codes as text, for the Windows back-end only.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

namespace tovmira {

// The system's message for `code` in UTF-8 without the trailing newline and full stop; empty
// when the system has none in that language (0: the system's choice).
inline std::string system_message_text(unsigned long code, DWORD lang) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, lang, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string out;
  if (n && msg) {
    int len = WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (msg) LocalFree(msg);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace tovmira
