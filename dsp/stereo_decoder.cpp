#include "stereo_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace dsp {

namespace {

constexpr double PILOT_HZ = 19000.0;
// The detector's two low-pass stages keep the audio that the products move
// next to 0 Hz (L+R at 19 kHz minus its frequency, 4 kHz and up) out of the
// loop: at 250 Hz they take 4 kHz down by 24 dB.
constexpr double DETECTOR_HZ = 250.0;
// Loop bandwidth: the natural frequency of the second-order loop, critically
// damped enough (zeta 0.707) to settle in about 50 ms.
constexpr double LOOP_HZ = 20.0;
constexpr double LOOP_DAMPING = 0.707;
constexpr double AMPLITUDE_SECONDS = 0.02;
// Below this the detector's output is noise: the error is not scaled up further.
constexpr double MIN_MAGNITUDE = 1e-4;

// One turn of sine in 4096 steps, interpolated linearly: at most 3e-7 from
// the true value.
constexpr int SINE_BITS = 12;
constexpr int SINE_SIZE = 1 << SINE_BITS;

const std::array<float, SINE_SIZE + 1>& sine_table() {
  static const std::array<float, SINE_SIZE + 1> table = [] {
    std::array<float, SINE_SIZE + 1> t{};
    for (int i = 0; i <= SINE_SIZE; ++i)
      t[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / SINE_SIZE));
    return t;
  }();
  return table;
}

constexpr int FRACTION_BITS = 32 - SINE_BITS;
constexpr double TURN = 4294967296.0;

// sin and cos of a phase in 2^-32 turns.
inline void sine_cosine(const float* table, uint32_t phase, float& s, float& c) {
  const uint32_t i = phase >> FRACTION_BITS;
  const float f = static_cast<float>(phase & ((1u << FRACTION_BITS) - 1)) *
                  (1.0f / static_cast<float>(1u << FRACTION_BITS));
  s = table[i] + f * (table[i + 1] - table[i]);
  const uint32_t j = (i + SINE_SIZE / 4) & (SINE_SIZE - 1);
  c = table[j] + f * (table[j + 1] - table[j]);
}

inline uint32_t to_step(double turns) {
  return static_cast<uint32_t>(static_cast<int64_t>(std::llround(turns * TURN)));
}

}  // namespace

bool design_stereo_decoder(stereo_decoder& d, double rate_hz) {
  d.rate = rate_hz;
  if (!(rate_hz >= 60000)) return false;
  d.nominal = PILOT_HZ / rate_hz;
  d.limit = STEREO_PULL_IN_HZ / rate_hz;
  d.smooth = 1 - std::exp(-2 * std::numbers::pi * DETECTOR_HZ / rate_hz);
  d.slow = 1 - std::exp(-STEREO_UPDATE / (AMPLITUDE_SECONDS * rate_hz));
  // The error is the sine of the phase difference, radians for small ones;
  // the phase and frequency are kept in turns.
  const double wn = 2 * std::numbers::pi * LOOP_HZ / rate_hz;
  d.gain_p = 2 * LOOP_DAMPING * wn / (2 * std::numbers::pi);
  d.gain_i = STEREO_UPDATE * wn * wn / (2 * std::numbers::pi);
  d.hold = static_cast<int32_t>(STEREO_PILOT_HOLD * rate_hz);
  reset_stereo_decoder(d);
  return true;
}

void reset_stereo_decoder(stereo_decoder& d) {
  d.phase = 0;
  d.frequency = d.nominal;
  d.step = to_step(d.nominal);
  d.error[0] = d.error[1] = 0;
  d.level[0] = d.level[1] = 0;
  d.amplitude = 0;
  d.until_update = STEREO_UPDATE;
  d.count = 0;
  d.status = pilot_status::unknown;
}

namespace {

// The loop filter, the amplitude and the decision, once per STEREO_UPDATE
// samples.
void update(stereo_decoder& d, double e1, double l1) {
  const double magnitude = std::sqrt(e1 * e1 + l1 * l1);
  const double err = e1 / std::max(magnitude, MIN_MAGNITUDE);
  d.frequency = std::clamp(d.frequency + d.gain_i * err, d.nominal - d.limit, d.nominal + d.limit);
  d.step = to_step(d.frequency + d.gain_p * err);
  d.amplitude += d.slow * (2 * l1 - d.amplitude);
  // The decision, with hysteresis in level and time.
  const bool above = d.amplitude >= STEREO_PILOT_FOUND;
  const bool below = d.amplitude < STEREO_PILOT_LOST;
  const bool towards_present = above && d.status != pilot_status::present;
  const bool towards_absent = below && d.status != pilot_status::absent;
  if (towards_present || towards_absent) {
    d.count += STEREO_UPDATE;
    if (d.count >= d.hold) {
      d.status = towards_present ? pilot_status::present : pilot_status::absent;
      d.count = 0;
    }
  } else {
    d.count = 0;
  }
}

}  // namespace

void decode_stereo(stereo_decoder& d, const float* multiplex, size_t count, float* difference) {
  const float* table = sine_table().data();
  const double smooth = d.smooth;
  size_t n = 0;
  while (n < count) {
    // Up to the next update the step and the decision stay as they are.
    const size_t run = std::min(count - n, static_cast<size_t>(d.until_update));
    const bool stereo = d.status == pilot_status::present;
    uint32_t phase = d.phase;
    const uint32_t step = d.step;
    double e0 = d.error[0], e1 = d.error[1];
    double l0 = d.level[0], l1 = d.level[1];
    for (size_t k = n; k < n + run; ++k) {
      const float x = multiplex[k];
      float s = 0;
      float c = 0;
      sine_cosine(table, phase, s, c);
      // With the pilot a sin(theta): x cos(phase) has the low part
      // a/2 sin(theta - phase), x sin(phase) the low part a/2 cos(theta - phase).
      e0 += smooth * (x * c - e0);
      e1 += smooth * (e0 - e1);
      l0 += smooth * (x * s - l0);
      l1 += smooth * (l0 - l1);
      // The carrier is sin(2 theta) = 2 sin cos; the product's low part is
      // (L-R)/2 at the multiplex's scale, so twice it is L-R at the scale of L+R.
      difference[k] = stereo ? 4 * x * s * c : 0.0f;
      phase += step;
    }
    d.phase = phase;
    d.error[0] = e0;
    d.error[1] = e1;
    d.level[0] = l0;
    d.level[1] = l1;
    n += run;
    d.until_update -= static_cast<int32_t>(run);
    if (d.until_update == 0) {
      update(d, e1, l1);
      d.until_update = STEREO_UPDATE;
    }
  }
}

}  // namespace dsp
