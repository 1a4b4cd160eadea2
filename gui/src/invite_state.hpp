// The Invite window's state without the toolkit: the short code's life as the daemon reports
// it, and the long code's request. The window draws this record after every change.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "join_code.hpp"
#include "requests.hpp"

namespace tovmira {

struct StatusLine {
  std::string text;
  uint32_t colour = COLOUR_GREY;
  bool operator==(const StatusLine&) const = default;
};

struct InviteState {
  std::string live_code;
  std::string code_label = "—";
  bool copy_enabled = false;
  bool cancel_enabled = false;
  bool pair_polling = false;  // a short code may be live: the loop asks pair-status
  StatusLine short_status;
  StatusLine long_status;
};

void invite_shown(InviteState& s);
void invite_creating(InviteState& s);
void invite_create_reply(InviteState& s, const TrayResult& r);
// Reply to pair-status; a failed one changes nothing.
void invite_status_reply(InviteState& s, const TrayResult& r);
void invite_cancel_reply(InviteState& s);
void invite_short_copied(InviteState& s, bool ok);
// The argument of `invite`, or none (with the reason in the long status) when nothing may be
// sent.
std::optional<std::string> invite_long_request(InviteState& s, bool locked, std::string_view password);
// After a successful reply: the green text for a code that reached the clipboard.
void invite_long_copied(InviteState& s, std::string_view code);
void invite_long_failed(InviteState& s, std::string_view error);

// Reading of a "waiting {seconds} {code}" number: unsigned decimal, one optional '+', else 0.
uint64_t pair_seconds(std::string_view text);

}  // namespace tovmira
