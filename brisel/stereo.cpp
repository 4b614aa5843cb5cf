#include "stereo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace brisel {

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

// sin and cos of a phase in turns, 0..1.
inline void sine_cosine(const float* table, double turns, double& s, double& c) {
  const double at = turns * SINE_SIZE;
  const int i = std::min(static_cast<int>(at), SINE_SIZE - 1);
  const double f = at - i;
  s = table[i] + f * (table[i + 1] - table[i]);
  const int j = (i + SINE_SIZE / 4) & (SINE_SIZE - 1);
  c = table[j] + f * (table[j + 1] - table[j]);
}

}  // namespace

bool design_stereo_decoder(stereo_decoder& d, double rate_hz) {
  d.rate = rate_hz;
  if (!(rate_hz >= 60000)) return false;
  d.nominal = PILOT_HZ / rate_hz;
  d.limit = STEREO_PULL_IN_HZ / rate_hz;
  d.smooth = 1 - std::exp(-2 * std::numbers::pi * DETECTOR_HZ / rate_hz);
  d.slow = 1 - std::exp(-1 / (AMPLITUDE_SECONDS * rate_hz));
  // The error is the sine of the phase difference, radians for small ones;
  // the phase and frequency are kept in turns.
  const double wn = 2 * std::numbers::pi * LOOP_HZ / rate_hz;
  d.gain_p = 2 * LOOP_DAMPING * wn / (2 * std::numbers::pi);
  d.gain_i = wn * wn / (2 * std::numbers::pi);
  d.hold = static_cast<int32_t>(STEREO_PILOT_HOLD * rate_hz);
  reset_stereo_decoder(d);
  return true;
}

void reset_stereo_decoder(stereo_decoder& d) {
  d.phase = 0;
  d.frequency = d.nominal;
  d.error[0] = d.error[1] = 0;
  d.level[0] = d.level[1] = 0;
  d.amplitude = 0;
  d.count = 0;
  d.status = pilot_status::unknown;
}

void decode_stereo(stereo_decoder& d, const float* multiplex, size_t count, float* difference) {
  const float* table = sine_table().data();
  double phase = d.phase;
  double frequency = d.frequency;
  double e0 = d.error[0], e1 = d.error[1];
  double l0 = d.level[0], l1 = d.level[1];
  double amplitude = d.amplitude;
  const double low = d.nominal - d.limit;
  const double high = d.nominal + d.limit;
  for (size_t n = 0; n < count; ++n) {
    const double x = multiplex[n];
    double s = 0;
    double c = 0;
    sine_cosine(table, phase, s, c);
    // With the pilot a sin(theta): x cos(phase) has the low part
    // a/2 sin(theta - phase), x sin(phase) the low part a/2 cos(theta - phase).
    e0 += d.smooth * (x * c - e0);
    e1 += d.smooth * (e0 - e1);
    l0 += d.smooth * (x * s - l0);
    l1 += d.smooth * (l0 - l1);
    const double magnitude = std::sqrt(e1 * e1 + l1 * l1);
    const double err = e1 / std::max(magnitude, MIN_MAGNITUDE);
    frequency = std::clamp(frequency + d.gain_i * err, low, high);
    amplitude += d.slow * (2 * l1 - amplitude);
    // The carrier is sin(2 theta) = 2 sin cos; the product's low part is
    // (L-R)/2 at the multiplex's scale, so twice it is L-R at the scale of L+R.
    difference[n] = d.status == pilot_status::present ? static_cast<float>(4 * x * s * c) : 0.0f;

    phase += frequency + d.gain_p * err;
    phase -= std::floor(phase);

    // The decision, with hysteresis in level and time.
    const bool above = amplitude >= STEREO_PILOT_FOUND;
    const bool below = amplitude < STEREO_PILOT_LOST;
    const bool towards_present = above && d.status != pilot_status::present;
    const bool towards_absent = below && d.status != pilot_status::absent;
    if (towards_present || towards_absent) {
      if (++d.count >= d.hold) {
        d.status = towards_present ? pilot_status::present : pilot_status::absent;
        d.count = 0;
      }
    } else {
      d.count = 0;
    }
  }
  d.phase = phase;
  d.frequency = frequency;
  d.error[0] = e0;
  d.error[1] = e1;
  d.level[0] = l0;
  d.level[1] = l1;
  d.amplitude = amplitude;
}

}  // namespace brisel
