#include "invite_state.hpp"

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

void end_code(InviteState& s) {
  s.pair_polling = false;
  s.copy_enabled = false;
  s.cancel_enabled = false;
}

}  // namespace

uint64_t pair_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

void invite_shown(InviteState& s) { s.long_status = {}; }

void invite_creating(InviteState& s) {
  s.code_label = "…";
  s.copy_enabled = false;
  s.short_status = {"Creating the code…", COLOUR_GREY};
}

void invite_create_reply(InviteState& s, const TrayResult& r) {
  if (!r) {
    s.code_label = "—";
    s.copy_enabled = false;
    s.short_status = {r.error(), COLOUR_RED};
    return;
  }
  std::string_view t = trim_ascii(*r);
  s.live_code = std::string(t.substr(0, t.find_first_of(" \t\r\n")));
  s.code_label = s.live_code;
  s.copy_enabled = s.cancel_enabled = true;
  s.pair_polling = true;
  s.short_status = {"Connecting to the pairing server…", COLOUR_GREY};
}

void invite_status_reply(InviteState& s, const TrayResult& r) {
  if (!r) return;
  const std::string_view t = *r;
  if (t == "none") {
    if (!s.pair_polling) return;
    end_code(s);
    s.short_status = {};
  } else if (t.starts_with("waiting ")) {
    std::string_view rest = t.substr(8);
    const std::size_t sp = rest.find(' ');
    const uint64_t seconds = pair_seconds(rest.substr(0, sp));
    const std::string_view code = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    s.pair_polling = true;
    if (!code.empty() && code != s.live_code) {
      s.live_code = std::string(code);
      s.code_label = s.live_code;
    }
    s.copy_enabled = s.cancel_enabled = true;
    const uint64_t rem = seconds % 60;
    s.short_status = {strf("Waiting for the other device to type it… {}:{}{} left. Works once.", seconds / 60,
                           rem < 10 ? "0" : "", rem),
                      COLOUR_GREY};
  } else if (t.starts_with("joined ")) {
    end_code(s);
    s.short_status = {strf("✓ Used by {}. The code no longer works.", t.substr(7)), COLOUR_GREEN};
  } else if (t == "expired") {
    end_code(s);
    s.short_status = {"Expired unused. Create a new code if you still need one.", COLOUR_GREY};
  } else {
    s.pair_polling = true;
    s.short_status = {strf("{}…", t), COLOUR_AMBER};
  }
}

void invite_cancel_reply(InviteState& s) {
  end_code(s);
  s.code_label = "—";
  s.short_status = {"Code cancelled: it no longer works.", COLOUR_GREY};
}

void invite_short_copied(InviteState& s, bool ok) {
  s.short_status = {ok ? "Copied. Read it out or type it on the other device."
                       : "Could not open the clipboard: read the code from the window.",
                    COLOUR_GREY};
}

std::optional<std::string> invite_long_request(InviteState& s, bool locked, std::string_view password) {
  if (!locked) {
    s.long_status = {"Preparing the code…", COLOUR_GREY};
    return std::string();
  }
  if (password.empty()) {
    s.long_status = {"Type the password first (or untick “Lock with a password”).", COLOUR_RED};
    return std::nullopt;
  }
  // `invite --lock` reads one line: the code would be locked with a part of the password.
  if (auto refusal = line_break_refusal("Lock with a password", password); !refusal.empty()) {
    s.long_status = {refusal, COLOUR_RED};
    return std::nullopt;
  }
  s.long_status = {"Locking the code…", COLOUR_GREY};
  return "lock " + base64_encode({reinterpret_cast<const uint8_t*>(password.data()), password.size()}, false);
}

void invite_long_copied(InviteState& s, std::string_view code) {
  s.long_status = {code.starts_with("zel2:")
                       ? "✓ Locked code copied. Send it, and tell the password another way. Without the password it "
                         "is useless."
                       : "✓ Copied. It contains the network secret and passwords — share it only with people you trust.",
                   COLOUR_GREEN};
}

void invite_long_failed(InviteState& s, std::string_view error) { s.long_status = {std::string(error), COLOUR_RED}; }

}  // namespace tovmira
