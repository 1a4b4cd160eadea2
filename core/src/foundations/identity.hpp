// The identity and defaults text compiled into the program, and the one INI reader.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tovmira {

using IniMap = std::map<std::string, std::string>;

// The identity text exactly as in identity.ini (CR LF line ends).
std::string_view IDENTITY_INI_text();

// Reads any INI text; never fails. Keys are "section.key" (bare key before any section).
IniMap parse_ini(std::string_view text);

// Builds the identity map now (otherwise the first lookup does); safe from any thread.
void init_identity();
// Value of "section.key" in the identity text, empty when absent. Built once, lock-free after.
std::string_view identity_get(std::string_view key);
std::string_view app_name();
std::string_view app_version();
// app.ipc_port as a port; 47820 when missing or not a port.
uint16_t ipc_port();

}  // namespace tovmira
