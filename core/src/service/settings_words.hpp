// Replies of the control words that make or take invite codes (`invite`, `join`,
// `pair-create`, `pair-status`, `pair-cancel`). The daemon's word table calls these; the
// network start after `join connect` stays with the daemon's state.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tovmira {

std::string invite_reply(std::string_view argument);
// Resolves, applies and saves the code of a `join` argument; gives whether the network is to
// be (re)started (mode connect), or the error text after "ERR ".
std::expected<bool, std::string> join_apply(std::string_view argument);
std::string pair_create_reply();
std::string pair_status_reply();
std::string pair_cancel_reply();

}  // namespace tovmira
