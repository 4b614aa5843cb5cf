/*
 * Changes the sample rate of one or two float channels by the reduced ratio step / unit. The
 * design tabulates a low-pass, one row of coefficients per fractional position; a run copies input
 * in chunks behind the carried history and forms each output as the dot product of a row with the
 * window ending at next_index. History and position stay in the record between calls, so a stream
 * may be cut anywhere, and a reset starts a new one.
 */
#include "resampler.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "dot_product.h"
#include "filter_design.h"

namespace dsp {

bool design_resampler(resampler& r, int64_t input_rate, int64_t output_rate, double pass_hz,
                      double stop_hz) {
  // Cleared before the checks, so that after a rejected design run_resampler sees 0 taps and
  // returns without output.
  r.taps = 0;
  if (input_rate < 1 || output_rate < 1 || output_rate > input_rate) return false;
  const int32_t taps = kaiser_taps(stop_hz - pass_hz, static_cast<double>(input_rate), STOPBAND_DB);
  if (taps < TAP_MULTIPLE || taps > RESAMPLER_MAX_TAPS) return false;
  const int64_t g = std::gcd(input_rate, output_rate);
  r.step = input_rate / g;
  r.unit = output_rate / g;
  r.taps = taps;
  r.phases = static_cast<int32_t>(std::min<int64_t>(r.unit, RESAMPLER_PHASES));
  const double cutoff = (pass_hz + stop_hz) / 2 / static_cast<double>(input_rate);
  const double half = taps / 2.0;
  const double beta = kaiser_beta(STOPBAND_DB);
  // Rows of the filter's own length: the table is as large as the design needs.
  r.table.assign(static_cast<size_t>(r.phases + 1) * static_cast<size_t>(taps), 0.0f);
  double row[RESAMPLER_MAX_TAPS];
  // The extra row at p = phases is row 0 moved along by one tap; it gives the last phase an upper
  // neighbour to blend with.
  for (int32_t p = 0; p <= r.phases; ++p) {
    // Tap r weighs the input taps - 1 - r samples before the newest one of its
    // window; the output lies p / phases after that newest input, delayed by
    // half the filter's length.
    double sum = 0;
    for (int32_t k = 0; k < taps; ++k) {
      const double u = (taps - 1 - k) + static_cast<double>(p) / r.phases - half;
      row[k] = windowed_sinc(u, cutoff, half, beta);
      sum += row[k];
    }
    // Each row passes DC with gain 1, and so does any blend of two rows.
    float* out = r.table.data() + static_cast<size_t>(p) * static_cast<size_t>(taps);
    for (int32_t k = 0; k < taps; ++k) out[k] = static_cast<float>(row[k] / sum);
  }
  reset_resampler(r);
  return true;
}

void reset_resampler(resampler& r) {
  for (auto& line : r.line) std::fill(line, line + RESAMPLER_MAX_TAPS + RESAMPLER_CHUNK, 0.0f);
  // The first input lands at index taps - 1, behind the zeros, so the first output falls on it and
  // its window starts at index 0.
  r.next_index = r.taps - 1;
  r.next_fraction = 0;
}

size_t resampler_capacity(const resampler& r, size_t count) {
  if (r.step <= 0) return 0;
  return static_cast<size_t>((static_cast<int64_t>(count) * r.unit) / r.step + 1);
}

namespace {

// The coefficients between two rows, f of the way from row0 to row1.
inline void blend(const float* row0, const float* row1, float f, int32_t n, float* out) {
  // Whole groups are written, so n must be a multiple of TAP_MULTIPLE.
  for (int32_t k = 0; k < n; k += TAP_MULTIPLE) {
    for (int32_t j = 0; j < TAP_MULTIPLE; ++j)
      out[k + j] = row0[k + j] + f * (row1[k + j] - row0[k + j]);
  }
}

template <bool TWO>
size_t resample(resampler& r, const float* a, const float* b, size_t count, float* out_a,
                float* out_b) {
  const int32_t history = r.taps - 1;
  size_t written = 0;
  while (count > 0) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(count, RESAMPLER_CHUNK));
    std::memcpy(r.line[0] + history, a, sizeof(float) * static_cast<size_t>(n));
    if constexpr (TWO) std::memcpy(r.line[1] + history, b, sizeof(float) * static_cast<size_t>(n));
    const int64_t newest = history + n - 1;
    while (r.next_index <= newest) {
      const int64_t start = r.next_index - history;
      // When unit is at most RESAMPLER_PHASES, phases equals unit, so p is next_fraction itself
      // and rest is 0. In every case next_fraction < unit keeps p below phases, so row p + 1
      // exists.
      const int64_t scaled = r.next_fraction * r.phases;
      const int64_t p = scaled / r.unit;
      const int64_t rest = scaled % r.unit;
      const float* row0 = r.table.data() + p * r.taps;
      const float* row = row0;
      if (rest != 0) {
        const float f = static_cast<float>(static_cast<double>(rest) / static_cast<double>(r.unit));
        blend(row0, row0 + r.taps, f, r.taps, r.blended);
        row = r.blended;
      }
      const float ya = dot_product(row, r.line[0] + start, r.taps);
      float yb = 0;
      if constexpr (TWO) yb = dot_product(row, r.line[1] + start, r.taps);
      out_a[written] = ya;
      if constexpr (TWO) out_b[written] = yb;
      ++written;
      // The position advances in integers and gathers no rounding drift. With step 85 and unit 24,
      // fraction 0 becomes 85: the index moves by 3 and 13 remains; the next output moves it by 4
      // and leaves 2.
      r.next_fraction += r.step;
      r.next_index += r.next_fraction / r.unit;
      r.next_fraction %= r.unit;
    }
    for (auto& line : r.line) {
      if (!TWO && &line != &r.line[0]) break;
      // The ranges overlap when n is smaller than the history, hence memmove.
      std::memmove(line, line + n, sizeof(float) * static_cast<size_t>(history));
    }
    // Follows the shift of the lines; the loop ended with next_index past newest, so it stays at
    // least history and the next start is not negative.
    r.next_index -= n;
    a += n;
    if constexpr (TWO) b += n;
    count -= static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

size_t run_resampler(resampler& r, const float* a, const float* b, size_t count, float* out_a,
                     float* out_b) {
  if (r.taps <= 0) return 0;
  if (b != nullptr && out_b != nullptr) return resample<true>(r, a, b, count, out_a, out_b);
  return resample<false>(r, a, nullptr, count, out_a, nullptr);
}

}  // namespace dsp
