#include "platform/system_words.hpp"

#include <winsock2.h>
#include <windows.h>

#include "foundations/text.hpp"
#include "platform/service_manager.hpp"
#include "platform/windows/win_run.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

std::string reply_timeout_text() {
  std::string t = system_message_text(WSAETIMEDOUT, 0);
  // A system without the socket messages (Wine) gets Windows' English words.
  return t.empty() ? std::string(WINDOWS_TIMED_OUT_WORDS) : t;
}

const std::string& token_unreadable_text() {
  static const std::string text = [] {
    wchar_t buf[257];
    DWORD n = sizeof buf / sizeof buf[0];
    std::string name = GetUserNameW(buf, &n) && n > 1 ? from_wstring(std::wstring_view(buf, n - 1)) : "NAME";
    if (name.find(' ') != std::string::npos) name = "\"" + name + "\"";
    // The core's own words, with this user's name in place of NAME.
    std::string remedy(token_reader_remedy());
    if (auto at = remedy.find("NAME"); at != std::string::npos) remedy.replace(at, 4, name);
    return "cannot read the control token: " + remedy;
  }();
  return text;
}

std::string core_not_found_text(const std::string&) { return "tovmira.exe not found next to tovmira-tray.exe"; }

}  // namespace tovmira
