// Machine-scope protection of secrets at rest: DPAPI on Windows; on Linux a ChaCha20-Poly1305
// seal under a key file in the data folder mixed with /etc/machine-id.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

// Returns the opaque blob, or an English error.
std::expected<std::vector<uint8_t>, std::string> protect_secret(std::span<const uint8_t> plain,
                                                                std::string_view description);
// Returns the plain bytes, or an error when the blob is not from this machine or is damaged.
std::expected<std::vector<uint8_t>, std::string> unprotect_secret(std::span<const uint8_t> blob);

}  // namespace tovmira
