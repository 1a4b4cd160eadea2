// Hex and base64 text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

std::string hex_encode(std::span<const uint8_t> bytes);  // lowercase
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// Value of one hex digit of either case; -1 for any other character.
int hex_value(char c);
// url_safe: '-' '_' and no padding; else '+' '/' with '=' padding.
std::string base64_encode(std::span<const uint8_t> bytes, bool url_safe);
// Both alphabets, blanks and '=' skipped, leftover bits dropped.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// UTF-16 with one NUL unit appended.
std::u16string to_wide(std::string_view utf8);
// UTF-16 (a trailing NUL, when present, ends the text) to UTF-8; unpaired surrogates
// become U+FFFD.
std::string from_wide(std::u16string_view wide);
// Paths hold UTF-8 text on every system (a plain std::string would mean the ANSI code page
// on Windows).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tovmira
