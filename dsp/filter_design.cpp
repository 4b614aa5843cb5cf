/*
 * Supplies the parts of a Kaiser-windowed sinc low-pass: the window's shape, the tap count and the
 * prototype's value at a real offset from its centre. The functions keep no state, so a caller
 * sizes the filter first and then samples the prototype once per tap.
 */
#include "filter_design.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp {

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarter_x2 = x * x / 4.0;
  for (int k = 1; k < 60; ++k) {
    // Builds (x^2 / 4)^k / (k!)^2 from the previous term, so no factorial is formed.
    term *= quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double kaiser_beta(double attenuation_db) {
  if (attenuation_db > 50) return 0.1102 * (attenuation_db - 8.7);
  if (attenuation_db >= 21)
    return 0.5842 * std::pow(attenuation_db - 21, 0.4) + 0.07886 * (attenuation_db - 21);
  return 0.0;
}

double kaiser_order(double transition_hz, double rate_hz, double attenuation_db) {
  if (!(transition_hz > 0) || !(rate_hz > 0)) return 0;
  const double width = 2 * std::numbers::pi * transition_hz / rate_hz;
  return std::ceil((attenuation_db - 7.95) / (2.285 * width));
}

// For 4000 Hz at 48000 Hz and 80 dB the order is 61, so 62 taps round up to 64.
int32_t kaiser_taps(double transition_hz, double rate_hz, double attenuation_db) {
  if (!(transition_hz > 0) || !(rate_hz > 0)) return 0;
  const double taps = kaiser_order(transition_hz, rate_hz, attenuation_db) + 1;
  // Stops NaN and huge counts before the integer cast, where they would be undefined.
  if (!(taps < 1e6)) return 0;
  const int32_t n = static_cast<int32_t>(taps);
  return (n + TAP_MULTIPLE - 1) / TAP_MULTIPLE * TAP_MULTIPLE;
}

double kaiser_window(double u, double half_length, double beta, double i0_beta) {
  const double r = u / half_length;
  return bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
}

double ideal_lowpass(double u, double cutoff) {
  const double x = 2 * cutoff * u;
  const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  return 2 * cutoff * sinc;
}

double windowed_sinc(double u, double cutoff, double half_length, double beta) {
  if (!(std::fabs(u) < half_length)) return 0.0;
  return ideal_lowpass(u, cutoff) * kaiser_window(u, half_length, beta, bessel_i0(beta));
}

}  // namespace dsp
