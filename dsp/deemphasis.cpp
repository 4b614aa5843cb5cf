/*
 * Fits a one-pole, one-zero filter to an analog first-order roll-off by numeric search, then runs
 * it in place on samples. The design scores each candidate pole and zero by its largest dB gap
 * from the analog curve and turns the winner into coefficients. Running needs a designed record
 * and carries the last input and output in it, so consecutive blocks join without a step.
 */
#include "deemphasis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp {

namespace {

// Pole p and zero q of (1 - p) / (1 - q) x (1 - q z^-1) / (1 - p z^-1).
struct pole_zero {
  double p;
  double q;
};

// At w tau = 1 this gives -3.01 dB; for tau = 50 us that is near 3183 Hz.
double analog_db(double freq_hz, double tau) {
  const double w = 2 * std::numbers::pi * freq_hz * tau;
  return -10 * std::log10(1 + w * w);
}

// On the unit circle |1 - q z^-1|^2 is 1 + q^2 - 2 q cos w, so no complex arithmetic is needed.
double digital_db(pole_zero z, double freq_hz, double rate_hz) {
  const double c = std::cos(2 * std::numbers::pi * freq_hz / rate_hz);
  const double g = (1 - z.p) / (1 - z.q);
  return 10 * std::log10(g * g * (1 + z.q * z.q - 2 * z.q * c) / (1 + z.p * z.p - 2 * z.p * c));
}

double largest_error(pole_zero z, double tau, double rate_hz, double top_hz) {
  double worst = 0;
  for (double f = 50; f <= top_hz; f *= 1.03)
    worst = std::max(worst, std::fabs(digital_db(z, f, rate_hz) - analog_db(f, tau)));
  return worst;
}

}  // namespace

bool design_deemphasis(deemphasis_filter& f, double tau_seconds, double rate_hz) {
  f.b0 = 1;
  f.b1 = 0;
  f.a1 = 0;
  reset_deemphasis(f);
  // Negated comparisons refuse NaN too; the coefficients set above then pass samples through
  // unchanged.
  if (!(tau_seconds > 0) || !(rate_hz > 0)) return false;
  const double top = std::min(16000.0, 0.45 * rate_hz);
  // From the impulse-invariant pole and no zero, a pattern search that halves
  // its step whenever no neighbour is better: a handful of milliseconds, once.
  pole_zero best{std::exp(-1 / (rate_hz * tau_seconds)), 0};
  double best_error = largest_error(best, tau_seconds, rate_hz, top);
  for (double step = 0.05; step > 1e-7;) {
    bool better = false;
    for (int dp = -1; dp <= 1; ++dp) {
      for (int dq = -1; dq <= 1; ++dq) {
        const pole_zero z{best.p + dp * step, best.q + dq * step};
        // Keeps the pole inside the unit circle, so the filter is stable, and keeps 1 - q above
        // zero for the gain.
        if (!(z.p > 0 && z.p < 1 && z.q > -1 && z.q < 1)) continue;
        const double e = largest_error(z, tau_seconds, rate_hz, top);
        if (e < best_error) {
          best_error = e;
          // The centre moves at once, so the remaining neighbours of this scan are taken from the
          // new point.
          best = z;
          better = true;
        }
      }
    }
    if (!better) step /= 2;
  }
  const double g = (1 - best.p) / (1 - best.q);
  f.b0 = g;
  f.b1 = -g * best.q;
  f.a1 = best.p;
  return true;
}

void reset_deemphasis(deemphasis_filter& f) {
  f.last_in = 0;
  f.last_out = 0;
}

void run_deemphasis(deemphasis_filter& f, float* samples, size_t count, size_t stride) {
  double x1 = f.last_in;
  double y1 = f.last_out;
  for (size_t n = 0; n < count; ++n) {
    float& v = samples[n * stride];
    const double x = v;
    // Feedback uses the unrounded double; only the stored sample is rounded to float.
    const double y = f.b0 * x + f.b1 * x1 + f.a1 * y1;
    x1 = x;
    y1 = y;
    v = static_cast<float>(y);
  }
  f.last_in = x1;
  f.last_out = y1;
}

double deemphasis_gain_db(const deemphasis_filter& f, double freq_hz, double rate_hz) {
  const double w = 2 * std::numbers::pi * freq_hz / rate_hz;
  const double nr = f.b0 + f.b1 * std::cos(w);
  const double ni = -f.b1 * std::sin(w);
  const double dr = 1 - f.a1 * std::cos(w);
  const double di = f.a1 * std::sin(w);
  return 10 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
}

}  // namespace dsp
