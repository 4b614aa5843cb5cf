// Results are formed in 64 bits and saturate to 16 bits, so a loud signal clips
// instead of wrapping into a full-scale click of the other sign.
#include "envelope.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// sign = +1 for the upper sideband (I + Q), -1 for the lower (I - Q).
int32_t run_sideband(const int32_t* bb, int32_t length, int32_t level_scale, int64_t sign,
                     int16_t* audio) {
  const int32_t pairs = std::max(length, 0) / 2;
  const int64_t scale = level_scale;
  for (int32_t k = 0; k < pairs; ++k) {
    const int64_t i = bb[2 * k];
    const int64_t q = bb[2 * k + 1];
    audio[k] = saturate16((i + sign * q) * scale);
  }
  return pairs;
}

}  // namespace

int32_t run_envelope(const int32_t* bb, int32_t length, int32_t level_scale, int16_t* audio) {
  const int32_t pairs = std::max(length, 0) / 2;
  const int64_t scale = level_scale;
  for (int32_t k = 0; k < pairs; ++k) {
    const int64_t i = bb[2 * k];
    const int64_t q = bb[2 * k + 1];
    // p < 2^63 for any 32-bit I and Q; m < 2^32, so m x scale fits 64 bits.
    const uint64_t p = static_cast<uint64_t>(i * i) + static_cast<uint64_t>(q * q);
    const int64_t m = static_cast<int64_t>(std::sqrt(static_cast<double>(p)));
    audio[k] = saturate16(m * scale);
  }
  return pairs;
}

int32_t run_upper_sideband(const int32_t* values, int32_t length, int32_t scale, int16_t* audio) {
  return run_sideband(values, length, scale, 1, audio);
}

int32_t run_lower_sideband(const int32_t* values, int32_t length, int32_t scale, int16_t* audio) {
  return run_sideband(values, length, scale, -1, audio);
}

}  // namespace dsp
