// Long invite codes: "zel1:" (settings in clear) and "zel2:" (sealed under a password), and
// the classification of pasted text. Pure: no files, no network.
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundations/config.hpp"

namespace tovmira {

inline constexpr std::array<std::string_view, 13> INVITE_KEYS = {
    "secret", "mqtt",      "mqtt_user", "mqtt_pass", "mqtt_tls", "mqtt_verify", "topic",
    "stun",   "stun_user", "stun_pass", "turn",      "mtu",      "subnet"};

// Longest code text read at all.
inline constexpr std::size_t INVITE_CODE_MAX = 64 * 1024;
inline constexpr uint32_t INVITE_PBKDF2_ITERATIONS = 200000;

enum class InviteKind { Open, Locked, Short, NotACode };

// One line "key=value\n" per invite key whose effective value differs from its default.
std::string invite_text(const Config& cfg);
std::string make_invite_code(const Config& cfg);
// password must not be empty (callers refuse an empty one in their own words).
std::string make_locked_invite_code(const Config& cfg, std::string_view password);

// Replaces the invite keys of cfg by the code's. On any failure cfg is left as it was.
std::expected<void, std::string> apply_long_invite(Config& cfg, std::string_view code);
// The same, for callers that own the code text.
std::expected<void, std::string> apply_long_invite_owned(Config& cfg, std::string code);

InviteKind classify_invite_code(std::string_view text);
// The text without any Unicode white space.
std::string strip_white_space(std::string_view text);

// The open code inside a locked one (white space already removed, "zel2:" prefix included).
std::expected<std::string, std::string> open_locked_invite(std::string_view code, std::string_view password);

// Short codes: 12 symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", shown as XXXX-XXXX-XXXX.
inline constexpr std::string_view SHORT_CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The 12 symbols without hyphens or white space, upper case, I and L read as 1, O as 0.
std::optional<std::string> normalize_short_code(std::string_view text);
// The shown form of the 12 symbols drawn from m (bits 0..59, five at a time).
std::string short_code_from(uint64_t m);

// Why no invite can be made or offered before the network has a secret.
inline constexpr std::string_view NO_SECRET_TEXT = "set up the network first (no secret yet)";

inline constexpr std::string_view NOT_A_CODE_TEXT =
    "this is not a Tovmira invite code (a long code starts with zel1: or zel2:, a short one looks like "
    "R8WT-JC5N-B3VX)";

}  // namespace tovmira
