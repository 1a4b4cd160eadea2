// The data folder and the device's node id.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovmira {

// TOVMIRA_DIR exactly as given (valid Unicode), else the platform default; created on every
// call. Never fails; a folder that must not be used is logged once.
std::filesystem::path data_dir();
// The data folder, or why it must not be used (another user's, or writable by others).
// Whatever stores settings, secrets or ids goes through this.
std::expected<std::filesystem::path, std::string> usable_data_dir();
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
