// The system's preferred random generator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovmira {

// Fills the buffer. On failure prints "BCryptGenRandom failed" and ends the process.
void random_bytes(std::span<uint8_t> out);

}  // namespace tovmira
