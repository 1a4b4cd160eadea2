// The data folder and the device's node id.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovmira {

// TOVMIRA_DIR, else the platform default; created (private modes) on every call.
std::filesystem::path data_dir();
std::filesystem::path data_file(std::string_view name);

using DeviceId = std::array<uint8_t, 8>;
// The 8 bytes of node.id in file order; made and stored when missing or malformed.
DeviceId load_device_id();
// The same id as a number: the little-endian reading of those bytes.
uint64_t load_node_id();

// Whole seconds since 1970, 0 before it.
uint64_t unix_time_secs();

// Letters and digits of any script, space, '-', '_', '.'; white space runs collapsed;
// trimmed; at most 24 characters.
inline constexpr std::size_t DEVICE_NAME_MAX = 24;
std::string clean_device_name(std::string_view name);

}  // namespace tovmira
