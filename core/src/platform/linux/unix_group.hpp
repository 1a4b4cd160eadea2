// The system group whose members may drive the service from the tray.
#pragma once
#include <sys/types.h>

#include <optional>

namespace tovmira {

inline constexpr const char* TRAY_GROUP = "tovmira";

// The group's id; none when the system has no such group.
std::optional<gid_t> group_id(const char* name);

}  // namespace tovmira
