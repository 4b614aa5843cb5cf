// Inputs for the stage tests: bytes for centred pairs and reproducible noise.
#pragma once

#include <cstdint>
#include <vector>

namespace dsp_test {

// Unsigned bytes for the given centred pairs (I, Q, I, Q ...): v becomes v + 128.
inline std::vector<uint8_t> centred_bytes(const std::vector<int>& values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v + 128));
  return bytes;
}

// Deterministic pseudo-random bytes (xorshift), so that a failure repeats.
inline std::vector<uint8_t> noise_bytes(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = seed | 1u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace dsp_test
