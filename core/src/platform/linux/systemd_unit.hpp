// The systemd unit of the service.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"

namespace tovmira {

inline constexpr std::string_view SYSTEMD_UNIT_DIR = "/etc/systemd/system";

// The unit text for `exe`; none when the path cannot be written in a unit (a line break).
std::optional<std::string> systemd_unit_text(std::string_view exe, std::string_view description);
// A path as one quoted word of ExecStart=: backslash and quote escaped, '%' and '$' doubled.
std::string systemd_quote(std::string_view word);
// prepare_tray_group with the group's name given (tests use others).
std::expected<std::optional<std::string>, std::string> prepare_group_named(const char* name,
                                                                          const std::filesystem::path& data_dir,
                                                                          const RunCommand& run);
// The datagram sd_notify sends, to NOTIFY_SOCKET's path ("@" for the abstract namespace);
// false when the address is unusable or the send fails.
bool systemd_notify(std::string_view socket_path, std::string_view message);

}  // namespace tovmira
