#include "foundations/invite.hpp"

#include <algorithm>

#include "foundations/crypto.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {

constexpr std::string_view OPEN_PREFIX = "zel1:";
constexpr std::string_view LOCKED_PREFIX = "zel2:";
constexpr std::size_t SALT_SIZE = 16;
// salt, nonce and tag: a body of this size or less holds no text at all.
constexpr std::size_t LOCKED_OVERHEAD = SALT_SIZE + 12 + 16;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Base64 that a cut can leave behind decodes to fewer bytes without complaint; a body of 1
// symbol mod 4 cannot come from any encoder.
std::optional<Bytes> decode_body(std::string_view text) {
  std::size_t symbols = 0;
  for (char c : text)
    if (c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') ++symbols;
  if (symbols % 4 == 1) return std::nullopt;
  return base64_decode(text);
}

Key32 locked_key(std::string_view password, ByteView salt) {
  return pbkdf2_hmac_sha256(bytes_of(password), salt, INVITE_PBKDF2_ITERATIONS);
}

// Control characters (C0, DEL, C1) other than the line feeds between lines.
bool has_control_character(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = utf8_next(text, at);
    if (!c) return true;
    if (*c != '\n' && is_control_character(*c)) return true;
  }
  return false;
}

}  // namespace

std::string invite_text(const Config& cfg) {
  std::string out;
  for (auto key : INVITE_KEYS) {
    std::string value = config_get(cfg, key);
    if (value == identity_get(strf("defaults.{}", key))) continue;
    out += strf("{}={}\n", key, value);
  }
  return out;
}

std::string make_invite_code(const Config& cfg) {
  return std::string(OPEN_PREFIX) + base64_encode(bytes_of(invite_text(cfg)), true);
}

std::string make_locked_invite_code(const Config& cfg, std::string_view password) {
  const std::string text = invite_text(cfg);
  std::array<uint8_t, SALT_SIZE> salt;
  random_bytes(salt);
  Bytes body(salt.begin(), salt.end());
  Bytes sealed = aead_seal(locked_key(password, salt), bytes_of(text));
  body.insert(body.end(), sealed.begin(), sealed.end());
  return std::string(LOCKED_PREFIX) + base64_encode(body, true);
}

std::expected<void, std::string> apply_long_invite(Config& cfg, std::string_view code) {
  code = trim_unicode(code);
  if (code.size() > INVITE_CODE_MAX) return std::unexpected(std::string("invite code is too long"));
  if (!code.starts_with(OPEN_PREFIX))
    return std::unexpected(std::string("invite code must start with zel1:"));
  auto bytes = decode_body(code.substr(OPEN_PREFIX.size()));
  if (!bytes) return std::unexpected(std::string("invite code is not valid base64"));
  const std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text) || has_control_character(text))
    return std::unexpected(std::string("invite code is corrupted"));
  // Every line the maker writes ends with a line feed; a text without one was cut.
  if (!text.empty() && text.back() != '\n')
    return std::unexpected(std::string("invite code is incomplete (cut short when copied?)"));

  Config changed = cfg;
  for (auto key : INVITE_KEYS) changed.erase(std::string(key));
  if (auto r = merge_config_text(changed, text, INVITE_KEYS); !r) return r;
  if (config_get(changed, "secret").empty() || config_get(changed, "topic").empty() ||
      config_get(changed, "mqtt").empty())
    return std::unexpected(std::string("invite code lacks secret/topic/mqtt"));
  // Every value the code brings is checked before anything is replaced: a hostile code must
  // not route public addresses into the adapter or leave a value network start would refuse.
  for (auto key : INVITE_KEYS)
    if (auto err = check_setting(key, config_get(changed, key), changed)) return std::unexpected(*err);
  cfg = std::move(changed);
  return {};
}

std::expected<void, std::string> apply_long_invite_owned(Config& cfg, std::string code) {
  return apply_long_invite(cfg, code);
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    auto c = utf8_next(text, at);
    if (c && is_unicode_space(*c)) continue;
    out.append(text.substr(start, at - start));
  }
  return out;
}

InviteKind classify_invite_code(std::string_view text) {
  const std::string code = strip_white_space(text);
  if (code.starts_with(OPEN_PREFIX)) return InviteKind::Open;
  if (code.starts_with(LOCKED_PREFIX)) return InviteKind::Locked;
  if (normalize_short_code(code)) return InviteKind::Short;
  return InviteKind::NotACode;
}

std::expected<std::string, std::string> open_locked_invite(std::string_view code, std::string_view password) {
  const std::string damaged = "this invite code is damaged (incomplete or changed)";
  if (code.size() > INVITE_CODE_MAX) return std::unexpected(std::string("invite code is too long"));
  while (code.starts_with(LOCKED_PREFIX)) code.remove_prefix(LOCKED_PREFIX.size());
  auto body = decode_body(code);
  if (!body || body->size() <= LOCKED_OVERHEAD) return std::unexpected(damaged);
  if (password.empty()) return std::unexpected(std::string("this invite code is locked: enter its password"));
  const ByteView all(*body);
  auto plain = aead_open(locked_key(password, all.first(SALT_SIZE)), all.subspan(SALT_SIZE));
  if (!plain) return std::unexpected(std::string("wrong password (or the code was changed)"));
  return std::string(OPEN_PREFIX) + base64_encode(*plain, true);
}

std::optional<std::string> normalize_short_code(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    auto c = utf8_next(text, at);
    if (c && (is_unicode_space(*c) || *c == '-')) continue;
    for (std::size_t i = start; i < at; ++i) {
      char ch = text[i];
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
      if (ch == 'I' || ch == 'L') ch = '1';
      if (ch == 'O') ch = '0';
      out.push_back(ch);
    }
    if (out.size() > 12) return std::nullopt;
  }
  if (out.size() != 12) return std::nullopt;
  for (char ch : out)
    if (SHORT_CODE_ALPHABET.find(ch) == std::string_view::npos) return std::nullopt;
  return out;
}

std::string short_code_from(uint64_t m) {
  std::string out;
  for (unsigned i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(SHORT_CODE_ALPHABET[(m >> (5 * i)) & 31]);
  }
  return out;
}

}  // namespace tovmira
