#include "join_code.hpp"

#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/text.hpp"

namespace tovmira {

std::string without_white_space(std::string_view text) {
  // Stray bytes on both sides of a removed blank can join into a new white-space character.
  std::string out = strip_white_space(text);
  for (std::string next; (next = strip_white_space(out)).size() != out.size();) out = std::move(next);
  return out;
}

InviteTextKind classify_invite_text(std::string_view text) {
  const std::string t = without_white_space(text);
  if (t.empty()) return InviteTextKind::Empty;
  switch (classify_invite_code(t)) {
    case InviteKind::Open: return InviteTextKind::Open;
    case InviteKind::Locked: return InviteTextKind::Locked;
    case InviteKind::Short: return InviteTextKind::Short;
    case InviteKind::NotACode: break;
  }
  return InviteTextKind::Other;
}

JoinCheck join_check(InviteTextKind kind, std::string_view password) {
  switch (kind) {
    case InviteTextKind::Empty: return {"", COLOUR_GREY, false, false};
    case InviteTextKind::Open: return {"✓ Long invite code", COLOUR_GREEN, false, true};
    case InviteTextKind::Locked:
      return {"Locked long invite code: enter its password below", COLOUR_AMBER, true, !password.empty()};
    case InviteTextKind::Short:
      return {"✓ Short code: the invite is fetched from the pairing server (a few seconds; the other device must "
              "still be on)",
              COLOUR_GREEN, false, true};
    case InviteTextKind::Other: break;
  }
  return {"Not an invite code yet. A long code starts with zel1: or zel2:, a short one looks like R8WT-JC5N-B3VX",
          COLOUR_RED, false, false};
}

std::string join_argument(std::string_view mode, std::string_view code_text, std::string_view password) {
  const std::string code = without_white_space(code_text);
  if (classify_invite_text(code) == InviteTextKind::Locked && !password.empty())
    return strf("{} {} {}", mode, code,
                base64_encode({reinterpret_cast<const uint8_t*>(password.data()), password.size()}, false));
  return strf("{} {}", mode, code);
}

std::string_view join_progress_text(InviteTextKind kind) {
  if (kind == InviteTextKind::Short) return "Fetching the invite from the pairing server…";
  if (kind == InviteTextKind::Locked) return "Unlocking the invite…";
  return "Saving…";
}

std::string line_break_refusal(std::string_view label, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return strf("“{}” cannot contain a line break", label);
}

}  // namespace tovmira
