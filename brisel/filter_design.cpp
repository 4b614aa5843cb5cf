/*
 * Computes low-pass prototypes from a Kaiser window: kaiser_beta gives the window's shape,
 * kaiser_taps the filter's length, and windowed_sinc the value at one position. Nothing is kept
 * between calls.
 */
#include "filter_design.h"

#include <cmath>
#include <numbers>

namespace brisel {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series;
// 60 terms are far beyond what beta < 20 needs (the terms fall below 1e-30).
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarter_x2 = x * x / 4.0;
  for (int k = 1; k < 60; ++k) {
    // Each term comes from the previous one, avoiding factorials: x = 2 gives 1, 1, 0.25, 0.028.
    term *= quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

double kaiser_beta(double attenuation_db) {
  if (attenuation_db > 50) return 0.1102 * (attenuation_db - 8.7);
  if (attenuation_db >= 21)
    return 0.5842 * std::pow(attenuation_db - 21, 0.4) + 0.07886 * (attenuation_db - 21);
  return 0.0;
}

int32_t kaiser_taps(double transition_hz, double rate_hz, double attenuation_db) {
  // The negated comparisons also reject NaN.
  if (!(transition_hz > 0) || !(rate_hz > 0)) return 0;
  const double width = 2 * std::numbers::pi * transition_hz / rate_hz;
  // At 80 dB and a transition of a tenth of the rate, this gives 52, rounded up to 56 below.
  const double taps = std::ceil((attenuation_db - 7.95) / (2.285 * width)) + 1;
  if (!(taps < 1e6)) return 0;
  const int32_t n = static_cast<int32_t>(taps);
  return (n + TAP_MULTIPLE - 1) / TAP_MULTIPLE * TAP_MULTIPLE;
}

double windowed_sinc(double u, double cutoff, double half_length, double beta) {
  // Also keeps the square root's argument positive.
  if (!(std::fabs(u) < half_length)) return 0.0;
  const double x = 2 * cutoff * u;
  const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  const double r = u / half_length;
  const double window = bessel_i0(beta * std::sqrt(1 - r * r)) / bessel_i0(beta);
  // The factor 2 * cutoff brings the gain at zero frequency close to 1 for taps one sample apart.
  return 2 * cutoff * sinc * window;
}

}  // namespace brisel
