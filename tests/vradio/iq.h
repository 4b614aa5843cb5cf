// Measuring I/Q bytes in the virtual radio's tests: what a receiver would do
// with them, written independently of the radio's own code.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace iq {

using sample = std::complex<double>;

inline std::vector<sample> to_samples(const int8_t* bytes, size_t count) {
  std::vector<sample> out(count / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {double(bytes[2 * i]), double(bytes[2 * i + 1])};
  return out;
}
inline std::vector<sample> to_samples(const std::vector<int8_t>& bytes) {
  return to_samples(bytes.data(), bytes.size());
}

// Instantaneous frequency in Hz between consecutive samples (one value fewer).
inline std::vector<double> fm_demodulate(const std::vector<sample>& x, double rate) {
  std::vector<double> out;
  for (size_t i = 1; i < x.size(); ++i)
    out.push_back(std::arg(x[i] * std::conj(x[i - 1])) * rate / (2 * std::numbers::pi));
  return out;
}

inline double mean(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v;
  return x.empty() ? 0 : s / double(x.size());
}

// Mean frequency of a steady tone, from the phase advance over the run.
inline double tone_frequency(const std::vector<sample>& x, double rate) {
  return mean(fm_demodulate(x, rate));
}

inline double rms(const std::vector<sample>& x) {
  double s = 0;
  for (auto v : x) s += std::norm(v);
  return std::sqrt(s / double(x.size()));
}

// Power of x at freq (Goertzel).
inline double power_at(const std::vector<double>& x, double rate, double freq) {
  double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency of x within [low, high], to about step/20.
inline double dominant_frequency(const std::vector<double>& x, double rate, double low, double high,
                                 double step) {
  double best = low, best_power = -1;
  for (double f = low; f <= high; f += step) {
    double p = power_at(x, rate, f);
    if (p > best_power) best_power = p, best = f;
  }
  double centre = best;
  for (double f = centre - step; f <= centre + step; f += step / 20) {
    double p = power_at(x, rate, f);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

// Averages groups of n values: a crude low-pass that also lowers the rate.
inline std::vector<double> decimate(const std::vector<double>& x, size_t n) {
  std::vector<double> out;
  for (size_t i = 0; i + n <= x.size(); i += n) {
    double s = 0;
    for (size_t k = 0; k < n; ++k) s += x[i + k];
    out.push_back(s / double(n));
  }
  return out;
}

}  // namespace iq
