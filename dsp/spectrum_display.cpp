#include "spectrum_display.h"

#include <algorithm>
#include <cmath>

namespace dsp {

bool design_spectrum_display(spectrum_display& d, int32_t fft_size, int32_t bins) {
  if (fft_size < 1 || bins < 1 || bins > fft_size) return false;
  d.fft_size = fft_size;
  d.bins = bins;
  // FFT bin k sits at k / N of the rate, folded above N/2 to the negative
  // frequencies; counted from -rate/2 it is shifted bin j = (k + N/2) mod N,
  // which goes to display bin j x bins / N.
  const int64_t n = fft_size;
  d.first.resize(static_cast<size_t>(bins) + 1);
  for (int64_t b = 0; b <= bins; ++b)
    d.first[static_cast<size_t>(b)] = static_cast<int32_t>((b * n + bins - 1) / bins);
  d.power.assign(static_cast<size_t>(fft_size), 0.0f);
  d.blocks = 0;
  return true;
}

void reset_spectrum_display(spectrum_display& d) {
  std::fill(d.power.begin(), d.power.end(), 0.0f);
  d.blocks = 0;
}

void add_spectrum_block(spectrum_display& d, const std::complex<float>* fft) {
  float* power = d.power.data();
  const float* v = reinterpret_cast<const float*>(fft);
  for (int32_t k = 0; k < d.fft_size; ++k)
    power[k] += v[2 * k] * v[2 * k] + v[2 * k + 1] * v[2 * k + 1];
  ++d.blocks;
}

uint8_t display_value(double power) {
  if (!(power > 0)) return 0;
  const double v = std::round(2 * (10 * std::log10(power) + 127.5));
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

void take_spectrum_row(spectrum_display& d, uint8_t* out) {
  // An unscaled FFT of N samples gives a tone of magnitude 1 the value N in
  // its bin: power N^2.
  const double n = d.fft_size;
  const double scale = d.blocks > 0 ? 1.0 / (n * n * d.blocks) : 0.0;
  const int32_t n_bins = d.fft_size, half = n_bins / 2;
  for (int32_t b = 0; b < d.bins; ++b) {
    double sum = 0;
    for (int32_t j = d.first[static_cast<size_t>(b)]; j < d.first[static_cast<size_t>(b) + 1]; ++j)
      sum += d.power[static_cast<size_t>(j + half < n_bins ? j + half : j + half - n_bins)];
    out[b] = display_value(sum * scale);
  }
  reset_spectrum_display(d);
}

}  // namespace dsp
