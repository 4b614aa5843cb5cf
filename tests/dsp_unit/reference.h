// The ideal down-converter the DSP stages are checked against, in double
// precision: a mixer at the capture rate, a long Kaiser-windowed sinc and
// evaluation at each output's exact instant (decimation and resampling in one).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace dsp_test {

using cd = std::complex<double>;

inline double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 80; ++k) {
    term *= (x * x / 4) / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-18) break;
  }
  return sum;
}

// Tones: amplitude, frequency (Hz from the capture's centre), phase.
struct tone {
  double amplitude;
  double hz;
  double phase;
};

inline std::vector<std::complex<float>> make_capture(double fs, const std::vector<tone>& tones,
                                                     size_t count) {
  std::vector<std::complex<float>> x(count);
  for (size_t n = 0; n < count; ++n) {
    cd s = 0;
    for (const tone& t : tones) {
      const double cycles = std::fmod(t.hz / fs * static_cast<double>(n), 1.0);
      s += std::polar(t.amplitude, 2 * std::numbers::pi * cycles + t.phase);
    }
    x[n] = std::complex<float>(static_cast<float>(s.real()), static_cast<float>(s.imag()));
  }
  return x;
}

// Output r of a channel at centre (Hz) and rate: the capture mixed down by
// centre, low-passed with cut-off 0.45 x rate (a Kaiser window for 120 dB
// spanning +-span outputs) and taken at capture instant r x fs / rate - delay.
// The samples before index 0 count as zeros.
inline cd reference_sample(const std::vector<std::complex<float>>& x, double fs, double centre,
                           double rate, double delay, int64_t r, double span = 32) {
  const double t = static_cast<double>(r) * fs / rate - delay;
  const double half = span * fs / rate;
  const double fc = 0.45 * rate / fs;
  const double beta = 0.1102 * (120 - 8.7);
  const double norm = bessel_i0(beta);
  const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - half)));
  const int64_t hi = std::min<int64_t>(static_cast<int64_t>(x.size()) - 1,
                                       static_cast<int64_t>(std::floor(t + half)));
  cd acc = 0;
  for (int64_t n = lo; n <= hi; ++n) {
    const double u = t - static_cast<double>(n);
    const double a = 2 * fc * u;
    const double sinc = a == 0 ? 1 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
    const double q = u / half;
    const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - q * q))) / norm;
    const double cycles = std::fmod(centre / fs * static_cast<double>(n), 1.0);
    const cd xn(x[static_cast<size_t>(n)].real(), x[static_cast<size_t>(n)].imag());
    acc += xn * std::polar(2 * fc * sinc * w, -2 * std::numbers::pi * cycles);
  }
  return acc;
}

// Correlation magnitude and level ratio (dB, a over b) of two equal-length runs.
struct likeness {
  double correlation;
  double level_db;
};

template <typename A, typename B>
likeness compare(const std::vector<A>& a, const std::vector<B>& b) {
  cd cross = 0;
  double ea = 0, eb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const cd x(a[i].real(), a[i].imag());
    const cd y(b[i].real(), b[i].imag());
    cross += x * std::conj(y);
    ea += std::norm(x);
    eb += std::norm(y);
  }
  return {std::abs(cross) / std::sqrt(ea * eb), 10 * std::log10(ea / eb)};
}

}  // namespace dsp_test
