/*
 * Low-pass filters a float stream and computes only the outputs it keeps. Each pass puts new
 * inputs behind the last taps - 1 in the line, takes a dot product wherever an output falls due,
 * then slides the history to the front. The design must come before the first run.
 */
#include "fir_decimator.h"

#include <algorithm>
#include <cstring>

#include "dot_product.h"
#include "filter_design.h"

namespace dsp {

bool design_fir_decimator(fir_decimator& d, int32_t factor, double rate_hz, double pass_hz,
                          double stop_hz) {
  d.factor = factor;
  d.taps = 0;
  if (factor < 1) return false;
  if (factor == 1) {
    reset_fir_decimator(d);
    return true;
  }
  const int32_t taps = kaiser_taps(stop_hz - pass_hz, rate_hz, STOPBAND_DB);
  // A transition that is not positive also ends here, since its tap count is 0.
  if (taps < TAP_MULTIPLE || taps > DECIMATOR_MAX_TAPS) return false;
  d.taps = taps;
  const double cutoff = (pass_hz + stop_hz) / 2 / rate_hz;
  const double half = taps / 2.0;
  const double beta = kaiser_beta(STOPBAND_DB);
  double sum = 0;
  double h[DECIMATOR_MAX_TAPS];
  for (int32_t k = 0; k < taps; ++k) {
    // Centred between the two middle taps: symmetric, a delay of (taps - 1) / 2.
    h[k] = windowed_sinc(k - (taps - 1) / 2.0, cutoff, half, beta);
    sum += h[k];
  }
  // Dividing by the sum makes the gain at DC 1.
  for (int32_t k = 0; k < taps; ++k) d.coefficients[k] = static_cast<float>(h[k] / sum);
  reset_fir_decimator(d);
  return true;
}

void reset_fir_decimator(fir_decimator& d) {
  std::fill(d.line, d.line + DECIMATOR_MAX_TAPS + DECIMATOR_CHUNK, 0.0f);
  d.wait = d.factor;
}

size_t run_fir_decimator(fir_decimator& d, const float* in, size_t count, float* out) {
  if (d.factor <= 1) {
    std::copy(in, in + count, out);
    return count;
  }
  const int32_t history = d.taps - 1;
  size_t written = 0;
  while (count > 0) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(count, DECIMATOR_CHUNK));
    std::memcpy(d.line + history, in, sizeof(float) * static_cast<size_t>(n));
    // The output for the input at index i (within this pass) uses line[i ..
    // i + taps - 1], whose last value is that input.
    int32_t i = d.wait - 1;
    for (; i < n; i += d.factor) out[written++] = dot_product(d.coefficients, d.line + i, d.taps);
    // With factor 4, wait 4 and 10 inputs, outputs fall at i = 3 and 7; i ends at 11, so wait
    // becomes 2.
    d.wait = i - n + 1;
    // The ranges overlap when n is less than the history, so memcpy would not do.
    std::memmove(d.line, d.line + n, sizeof(float) * static_cast<size_t>(history));
    in += n;
    count -= static_cast<size_t>(n);
  }
  return written;
}

}  // namespace dsp
