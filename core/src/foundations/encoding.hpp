// Hex and base64 text.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

std::string hex_encode(std::span<const uint8_t> bytes);  // lowercase
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// url_safe: '-' '_' and no padding; else '+' '/' with '=' padding.
std::string base64_encode(std::span<const uint8_t> bytes, bool url_safe);
// Both alphabets, blanks and '=' skipped, leftover bits dropped.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// UTF-16 with one NUL unit appended.
std::u16string to_wide(std::string_view utf8);

}  // namespace tovmira
