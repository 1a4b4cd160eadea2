// Texts that must be in the system's own words, or name the system's own remedy.
#pragma once
#include <string>

namespace tovmira {

// A reply that did not come in time, as the system words a timed-out connection (Windows:
// the socket error's message, which the C runtime's table does not hold).
std::string reply_timeout_text();
// Windows' own message for WSAETIMEDOUT in English.
inline constexpr const char* WINDOWS_TIMED_OUT_WORDS =
    "A connection attempt failed because the connected party did not properly respond after a period of time, or "
    "established connection failed because connected host has failed to respond";

// The service runs but this user may not read its control token: what stops the tray and how
// the user gets in (Linux: the token's group; Windows: the local group, with the signed-in
// user's name in the command an administrator types).
const std::string& token_unreadable_text();

// No core program was found where the tray looks for it.
std::string core_not_found_text(const std::string& tried);

}  // namespace tovmira
