// Replies of the control words that read or change the settings or make invite codes
// (`getcfg`, `setcfg`, `invite`, `join`, `pair-create`, `pair-status`, `pair-cancel`). The
// daemon's dispatch calls these; the network restart after `setcfg` and `join connect` stays
// with the daemon's state.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tovmira {

std::string getcfg_reply();
// Merges the base64 settings text under the settings lock and saves. The error is the text
// after "ERR ": "bad config" or the save's.
std::expected<void, std::string> setcfg_apply(std::string_view argument);
std::string invite_reply(std::string_view argument);
// Resolves, applies and saves the code of a `join` argument; gives whether the network is to
// be (re)started (mode connect), or the error text after "ERR ".
std::expected<bool, std::string> join_apply(std::string_view argument);
std::string pair_create_reply();
std::string pair_status_reply();
std::string pair_cancel_reply();

}  // namespace tovmira
