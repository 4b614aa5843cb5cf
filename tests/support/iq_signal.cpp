/*
 * Turns raw I/Q bytes into complex samples and back, and supplies reference maths for judging a
 * converted signal. The functions share no state and leave their inputs alone, except fft, which
 * overwrites its argument. Most stand by themselves; align calls normalised_correlation once per
 * candidate lag, and resample builds its filter from the helpers in dsp/filter_design.h before it
 * computes an output sample.
 */
#include "iq_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/filter_design.h"

namespace testsupport {

namespace {

constexpr double PI = std::numbers::pi;

}  // namespace

std::vector<iq> iq_from_u8(const std::vector<uint8_t>& bytes) {
  std::vector<iq> x(bytes.size() / 2);
  // Byte 128 is zero, so 0 becomes -128 and 255 becomes 127, the same span as signed bytes.
  for (size_t i = 0; i < x.size(); ++i) x[i] = {bytes[2 * i] - 128.0, bytes[2 * i + 1] - 128.0};
  return x;
}

std::vector<iq> iq_from_s8(const std::vector<int8_t>& bytes) {
  std::vector<iq> x(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = {static_cast<double>(bytes[2 * i]), static_cast<double>(bytes[2 * i + 1])};
  return x;
}

std::vector<int8_t> iq_to_s8(const std::vector<iq>& x) {
  std::vector<int8_t> out(2 * x.size());
  auto byte = [](double v) {
    // Clamping must come before the cast, because converting an out-of-range double to int8_t is
    // undefined. 127.6 rounds to 128 and is then held at 127.
    return static_cast<int8_t>(std::clamp(std::round(v), -128.0, 127.0));
  };
  for (size_t i = 0; i < x.size(); ++i) {
    out[2 * i] = byte(x[i].real());
    out[2 * i + 1] = byte(x[i].imag());
  }
  return out;
}

void fft(std::vector<iq>& a) {
  const size_t n = a.size();
  // Bit-reversal order, which the in-place butterflies below need. j counts with its carry running
  // from the top bit down: for n = 8 it takes 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j keeps
  // a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    // k is the outer loop so that each twiddle is computed once per stage and reused in every
    // block of len samples.
    for (size_t k = 0; k < len / 2; ++k) {
      // Each twiddle computed directly: no drift over long transforms.
      const iq w = std::polar(1.0, -2.0 * PI * static_cast<double>(k) / static_cast<double>(len));
      for (size_t i = 0; i < n; i += len) {
        const iq u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

double tone_level(const std::vector<iq>& x, double rate, double freq) {
  if (x.empty()) return 0.0;
  const double n = static_cast<double>(x.size());
  iq acc = 0.0;
  double weights = 0.0;
  // The rotation is advanced by a recurrence, renormalised now and then.
  const iq step = std::polar(1.0, -2.0 * PI * freq / rate);
  iq turn = 1.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / n);
    acc += x[i] * w * turn;
    // Dividing by the sum of the window weights, not by n, undoes the loss of level the window
    // causes.
    weights += w;
    turn *= step;
    if (i % 1024 == 0) turn /= std::abs(turn);
  }
  return std::abs(acc) / weights;
}

std::vector<iq> resample(const std::vector<iq>& x, int up, int down) {
  // Interpolating filter at up x the input rate: cutoff at the narrower of the
  // two Nyquist limits, 16 zero crossings each side of the narrower rate.
  const int wider = std::max(up, down);
  const double cutoff = 0.5 / wider;  // cycles per sample at up x rate
  const int half = 24 * wider;
  const double beta = 8.0;  // about 80 dB
  std::vector<double> h(2 * static_cast<size_t>(half) + 1);
  const double i0_beta = dsp::bessel_i0(beta);
  // 0.95 of the cutoff keeps the stop band clear of the images.
  const double fc = 0.95 * cutoff;
  for (int k = -half; k <= half; ++k) {
    const double t = static_cast<double>(k);
    // The factor up restores the level: only one in up samples of the up-sampled grid is non-zero,
    // so a filter of unit gain would divide the amplitude by up.
    h[static_cast<size_t>(k + half)] =
        up * dsp::ideal_lowpass(t, fc) * dsp::kaiser_window(t, half, beta, i0_beta);
  }
  const size_t out_count = x.size() * static_cast<size_t>(up) / static_cast<size_t>(down);
  std::vector<iq> y(out_count);
  for (size_t n = 0; n < out_count; ++n) {
    // Output n at position n x down on the up-sampled grid, whose non-zero
    // samples are the inputs at multiples of up.
    const long centre = static_cast<long>(n) * down;
    // The inputs j with |centre - j up| <= half.
    const long from = centre - half;
    // Rounds up, with negative positions handled apart because integer division truncates towards
    // zero. For 8/1, half is 192; output 200 has from = 8, so lo = 1 and hi = 392 / 8 = 49, which
    // reach h[0] and h[384], its two ends. Inputs before the start or past the end count as zero,
    // so outputs near the ends fade.
    const long lo = from <= 0 ? 0 : (from + up - 1) / up;
    const long hi = std::min(static_cast<long>(x.size()) - 1, (centre + half) / up);
    iq acc = 0.0;
    for (long j = lo; j <= hi; ++j)
      acc += x[static_cast<size_t>(j)] * h[static_cast<size_t>(j * up - centre + half)];
    y[n] = acc;
  }
  return y;
}

double fitted_sinad_db(const std::vector<double>& x, double rate, double freq) {
  // Normal equations of the fit: the left 3 x 3 holds the sums of products of the basis functions,
  // the last column their products with x. Cosine and sine together let the fit take any phase of
  // the tone.
  double m[3][4] = {};
  auto basis = [&](size_t i, double b[3]) {
    b[0] = std::cos(2 * PI * freq * static_cast<double>(i) / rate);
    b[1] = std::sin(2 * PI * freq * static_cast<double>(i) / rate);
    b[2] = 1;
  };
  for (size_t i = 0; i < x.size(); ++i) {
    double b[3];
    basis(i, b);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
      m[r][3] += b[r] * x[i];
    }
  }
  for (int k = 0; k < 3; ++k) {  // Gauss-Jordan; the matrix is positive definite
    for (int r = 0; r < 3; ++r) {
      if (r == k) continue;
      // f is taken before the row changes, since the inner loop clears m[r][k] itself.
      const double f = m[r][k] / m[k][k];
      for (int c = 0; c < 4; ++c) m[r][c] -= f * m[k][c];
    }
  }
  const double coef[3] = {m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
  double total = 0, rest = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double b[3];
    basis(i, b);
    const double tone = coef[0] * b[0] + coef[1] * b[1];
    const double v = x[i] - coef[2];
    // total still contains the tone, so the result is (signal + noise + distortion) over (noise +
    // distortion).
    total += v * v;
    rest += (v - tone) * (v - tone);
  }
  return 10 * std::log10(total / rest);
}

double normalised_correlation(const std::vector<iq>& a, const std::vector<iq>& b, size_t count) {
  const size_t n = count ? std::min({count, a.size(), b.size()}) : std::min(a.size(), b.size());
  iq cross = 0.0;
  double pa = 0.0, pb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    cross += a[i] * std::conj(b[i]);
    pa += std::norm(a[i]);
    pb += std::norm(b[i]);
  }
  // A silent or empty input has no defined correlation; 0 avoids dividing by zero.
  if (pa == 0.0 || pb == 0.0) return 0.0;
  return std::abs(cross) / std::sqrt(pa * pb);
}

alignment align(const std::vector<iq>& a, const std::vector<iq>& b, size_t max_lag) {
  alignment best;
  // Each lag compares only the overlap, which shrinks as the lag grows. The comparison is strict,
  // so the smallest of equal lags wins, and signals without any correlation give lag 0 and
  // correlation 0.
  for (size_t lag = 0; lag <= max_lag && lag < a.size(); ++lag) {
    const std::vector<iq> shifted(a.begin() + static_cast<long>(lag), a.end());
    const double c = normalised_correlation(shifted, b);
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

}  // namespace testsupport
