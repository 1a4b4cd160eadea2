/*
 * Turns raw bytes into hex and base64 text and back, and moves text between UTF-8, UTF-16 and
 * filesystem paths. The functions share constant digit tables but no changing state, so they can
 * be called in any order. The hex and base64 decoders give nullopt for a bad character and drop
 * what they had decoded so far, while the UTF-16 conversions put U+FFFD in place of what cannot be
 * read and go on.
 */
#include "foundations/encoding.hpp"

#include "foundations/text.hpp"

namespace tovmira {

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char B64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both alphabets at once, so the decoder needs no url_safe argument and mixed text such as
// "+_8" decodes too.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}
}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // An odd length would make text[i + 1] read past the end in the last round.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes, bool url_safe) {
  const char* abc = url_safe ? B64_URL : B64_STD;
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // Missing bytes count as zero bits: the single byte 0x66 gives v = 0x660000, so indices 25 and
    // 32, "Zg".
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (!url_safe) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are waiting at any time, so the mask cuts off only bits already written out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops older bits above the byte: "YQ" leaves acc = 0x610 with 4 bits over, and
      // 0x610 >> 4 is 'a'.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::u16string to_wide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size() + 1);
  // The loop has no step of its own and relies on utf8_next to move `at` forward.
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = utf8_next(utf8, at).value_or(U'\uFFFD');
    if (c >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits make 0xD83D and its lower ten 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}


std::string from_wide(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Only the lone surrogate is consumed, so the unit behind it is still read on its own.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}


std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tovmira
