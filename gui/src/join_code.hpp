// What the Join window makes of the typed invite text: its kind, the check line, which
// buttons may be pressed and the argument of the control word `join`.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tovmira {

enum class InviteTextKind { Empty = 0, Open = 1, Locked = 2, Short = 3, Other = 4 };

InviteTextKind classify_invite_text(std::string_view text);
// The text with every white-space character (ASCII or Unicode) removed.
std::string without_white_space(std::string_view text);

struct JoinCheck {
  std::string line;
  uint32_t colour = 0;   // 0xRRGGBB
  bool password_row = false;
  bool buttons = false;  // Save only and Save && Connect enabled
};
JoinCheck join_check(InviteTextKind kind, std::string_view password);

// "{mode} {code}", plus the base64 password for a locked code with a password.
std::string join_argument(std::string_view mode, std::string_view code_text, std::string_view password);
std::string_view join_progress_text(InviteTextKind kind);

// Single-line fields keep a pasted line break; such a value would add lines (and keys) to what
// is sent. The refusal text, or empty when the value is fine.
std::string line_break_refusal(std::string_view label, std::string_view value);

inline constexpr uint32_t COLOUR_GREY = 0x9FB0C2, COLOUR_RED = 0xFF6B6B, COLOUR_GREEN = 0x5BD9A0,
                          COLOUR_AMBER = 0xF2C14E, COLOUR_ACCENT = 0x2EC4B6, COLOUR_ON_ACCENT = 0x0B1A2A;

}  // namespace tovmira
