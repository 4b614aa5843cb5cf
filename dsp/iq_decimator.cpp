#include "iq_decimator.h"

#include <algorithm>
#include <cmath>

#include "filter_design.h"

namespace dsp {

namespace {

// Inputs taken per pass, so the line stays small whatever the caller's block.
constexpr size_t CHUNK = 8192;

int64_t ceil_div(int64_t a, int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// Eight partial sums in a fixed order over interleaved I/Q: even lanes carry
// I, odd lanes Q. The result depends only on the window, not on the call.
inline std::complex<float> dot_iq(const float* c, const float* x, int32_t n2) {
  float acc[8] = {};
  for (int32_t k = 0; k < n2; k += 8) {
    for (int32_t j = 0; j < 8; ++j) acc[j] += c[k + j] * x[k + j];
  }
  return {(acc[0] + acc[4]) + (acc[2] + acc[6]), (acc[1] + acc[5]) + (acc[3] + acc[7])};
}

}  // namespace

bool design_iq_decimator(iq_decimator& d, int64_t capture_rate, int64_t centre_hz, int32_t factor,
                         double attenuation_db, int64_t first_index, int32_t max_taps) {
  d = iq_decimator{};
  if (factor < 1 || capture_rate < factor) return false;
  const double out_rate = static_cast<double>(capture_rate) / factor;
  int32_t taps = kaiser_taps(0.1 * out_rate, static_cast<double>(capture_rate), attenuation_db);
  taps = (taps + 3) / 4 * 4;
  if (taps < 4 || taps > max_taps) return false;
  d.factor = factor;
  d.taps = taps;
  const double cutoff = 0.45 * out_rate / static_cast<double>(capture_rate);
  const double half = taps / 2.0;
  const double beta = kaiser_beta(attenuation_db);
  std::vector<double> h(static_cast<size_t>(taps));
  double sum = 0;
  for (int32_t k = 0; k < taps; ++k) {
    h[static_cast<size_t>(k)] = windowed_sinc(k - (taps - 1) / 2.0, cutoff, half, beta);
    sum += h[static_cast<size_t>(k)];
  }
  d.coeffs.resize(2 * static_cast<size_t>(taps));
  for (int32_t k = 0; k < taps; ++k) {
    const float c = static_cast<float>(h[static_cast<size_t>(k)] / sum);
    d.coeffs[2 * static_cast<size_t>(k)] = c;
    d.coeffs[2 * static_cast<size_t>(k) + 1] = c;
  }
  design_oscillator(d.mixer, centre_hz, capture_rate);
  seek_oscillator(d.mixer, first_index);
  d.line.reserve(static_cast<size_t>(taps) + CHUNK);
  d.line_start = first_index;
  // The first output whose whole window lies at or after the first input.
  d.next_newest = ceil_div(first_index + taps - 1, factor) * factor;
  return true;
}

void run_iq_decimator(iq_decimator& d, const std::complex<float>* in, size_t count,
                      std::vector<std::complex<float>>& out) {
  if (d.factor < 1) return;
  const int32_t n2 = 2 * d.taps;
  while (count > 0) {
    const size_t n = std::min(count, CHUNK);
    const size_t old = d.line.size();
    d.line.resize(old + n);
    run_oscillator(d.mixer, in, d.line.data() + old, n);
    const int64_t newest = d.line_start + static_cast<int64_t>(d.line.size()) - 1;
    const float* base = reinterpret_cast<const float*>(d.line.data());
    while (d.next_newest <= newest) {
      const int64_t first = d.next_newest - (d.taps - 1) - d.line_start;
      out.push_back(dot_iq(d.coeffs.data(), base + 2 * first, n2));
      d.next_newest += d.factor;
    }
    // Keep what the next outputs can still reach.
    const int64_t keep_from = std::max<int64_t>(0, d.next_newest - (d.taps - 1) - d.line_start);
    const size_t drop =
        static_cast<size_t>(std::min<int64_t>(keep_from, static_cast<int64_t>(d.line.size())));
    d.line.erase(d.line.begin(), d.line.begin() + static_cast<std::ptrdiff_t>(drop));
    d.line_start += static_cast<int64_t>(drop);
    in += n;
    count -= n;
  }
}

}  // namespace dsp
