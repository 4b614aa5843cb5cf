// Envelope and sideband demodulators: one output per baseband pair, scaled by
// level_scale. Results are formed in 64 bits and saturate to 16 bits, so a loud
// signal clips instead of wrapping into a full-scale click of the other sign.
#include "am.h"

#include <algorithm>
#include <cmath>

namespace brisel {

namespace {

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

inline int32_t pairs_of(const receiver_state& s) {
  return std::clamp(s.baseband_length, 0, BASEBAND_SIZE) / 2;
}

// sign = +1 for the upper sideband (I + Q), -1 for the lower (I - Q).
void demodulate_sideband(receiver_state& s, int64_t sign) {
  const int32_t pairs = pairs_of(s);
  const int64_t scale = s.level_scale;
  const int32_t* bb = s.baseband;
  for (int32_t k = 0; k < pairs; ++k) {
    const int64_t i = bb[2 * k];
    const int64_t q = bb[2 * k + 1];
    s.audio[k] = saturate16((i + sign * q) * scale);
  }
  s.audio_length = pairs;
}

}  // namespace

void demodulate_am(receiver_state& s) {
  const int32_t pairs = pairs_of(s);
  const int64_t scale = s.level_scale;
  const int32_t* bb = s.baseband;
  for (int32_t k = 0; k < pairs; ++k) {
    const int64_t i = bb[2 * k];
    const int64_t q = bb[2 * k + 1];
    // p < 2^63 for any 32-bit I and Q; m < 2^32, so m x scale fits 64 bits.
    const uint64_t p = static_cast<uint64_t>(i * i) + static_cast<uint64_t>(q * q);
    const int64_t m = static_cast<int64_t>(std::sqrt(static_cast<double>(p)));
    s.audio[k] = saturate16(m * scale);
  }
  s.audio_length = pairs;
}

void demodulate_usb(receiver_state& s) {
  demodulate_sideband(s, 1);
}

void demodulate_lsb(receiver_state& s) {
  demodulate_sideband(s, -1);
}

}  // namespace brisel
