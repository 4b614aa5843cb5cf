// A receiver_state for the stage tests: allocated on the heap (it is about
// 7 MB) and filled with the run's defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "receiver_state.h"

namespace brisel_test {

inline std::unique_ptr<brisel::receiver_state> make_state() {
  auto s = std::make_unique<brisel::receiver_state>();
  brisel::reset_receiver_state(*s);
  return s;
}

// Unsigned bytes for the given centred pairs (I, Q, I, Q ...): v becomes v + 128.
inline std::vector<uint8_t> centred_bytes(const std::vector<int>& values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v + 128));
  return bytes;
}

inline void set_baseband(brisel::receiver_state& s, const std::vector<int32_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) s.baseband[i] = values[i];
  s.baseband_length = static_cast<int32_t>(values.size());
}

inline void set_audio(brisel::receiver_state& s, const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) s.audio[i] = samples[i];
  s.audio_length = static_cast<int32_t>(samples.size());
}

inline std::vector<int16_t> audio_of(const brisel::receiver_state& s) {
  return std::vector<int16_t>(s.audio, s.audio + s.audio_length);
}

inline std::vector<int32_t> baseband_of(const brisel::receiver_state& s) {
  return std::vector<int32_t>(s.baseband, s.baseband + s.baseband_length);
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

}  // namespace brisel_test
