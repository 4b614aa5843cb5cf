// Post-processing of the demodulated audio, in place: sum decimation, rate
// reduction, de-emphasis and DC blocking. Every result that could leave the
// 16-bit range saturates instead of wrapping.
#include "audio_filters.h"

#include <algorithm>
#include <cmath>

namespace brisel {

int32_t deemphasis_level = 0;

namespace {

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

inline int32_t audio_count(const receiver_state& s) {
  return std::clamp(s.audio_length, 0, AUDIO_SIZE);
}

}  // namespace

int32_t sum_decimate(int16_t* audio, int32_t length, int32_t step) {
  if (step < 1 || length <= 0) return std::max(length, 0);
  // Only whole groups are summed: the trailing partial group is dropped (its
  // sum would land beyond the returned length and would read past the block).
  const int32_t groups = length / step;
  for (int32_t g = 0; g < groups; ++g) {
    const int16_t* in = audio + static_cast<int64_t>(g) * step;
    int32_t sum = 0;
    for (int32_t j = 0; j < step; ++j) sum += in[j];
    audio[g] = saturate16(sum);
  }
  return groups;
}

void reduce_rate(receiver_state& s) {
  const int32_t slow =
      s.output_oversampling != 0 ? static_cast<int32_t>(s.sample_rate) / s.output_oversampling : 0;
  const int32_t fast = s.output_rate;
  // The command line refuses an output rate above the demodulation rate; for
  // any such state (no whole run length) the block passes unchanged.
  if (fast <= 0 || slow < fast) return;
  const int32_t run = slow / fast;
  const int32_t length = audio_count(s);
  int32_t out = 0;
  // A run of slow / fast 16-bit samples fits 32 bits for every rate the radio
  // captures at; the 64-bit sum keeps even absurd ratios free of overflow.
  int64_t sum = s.rate_sum;
  // phase + fast reaches up to 2 x slow - 1, beyond 32 bits once slow passes
  // 2^30, so the phase is kept in 64 bits. Each step leaves it between
  // min(start, 0) and max(start, slow - 1): the stored value fits again.
  int64_t phase = s.rate_phase;
  // At most one output per input (fast <= slow), so out never passes i.
  for (int32_t i = 0; i < length; ++i) {
    sum += s.audio[i];
    phase += fast;
    if (phase >= slow) {
      s.audio[out++] = saturate16(sum / run);
      phase -= slow;
      sum = 0;
    }
  }
  s.rate_sum = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
  s.rate_phase = static_cast<int32_t>(phase);
  s.audio_length = out;
}

void apply_deemphasis(receiver_state& s) {
  // A divisor below 1 has no filter; 1 passes the samples unchanged.
  const int32_t a = std::max(s.deemphasis_divisor, 1);
  const int32_t half = a / 2;
  const int32_t length = audio_count(s);
  int32_t level = deemphasis_level;
  for (int32_t i = 0; i < length; ++i) {
    // The level moves towards the sample without overshooting, so it stays
    // in the 16-bit range once it is there.
    const int32_t d = s.audio[i] - level;
    level += d > 0 ? (d + half) / a : (d - half) / a;
    s.audio[i] = saturate16(level);
  }
  deemphasis_level = level;
}

void block_dc(receiver_state& s) {
  const int32_t length = audio_count(s);
  if (length == 0) return;  // no mean: block and dc_level stay as they are
  int64_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += s.audio[i];
  const int64_t mean = sum / length;
  const int32_t level = static_cast<int32_t>((static_cast<int64_t>(s.dc_level) * 9 + mean) / 10);
  for (int32_t i = 0; i < length; ++i) s.audio[i] = saturate16(int64_t{s.audio[i]} - level);
  s.dc_level = level;
}

int32_t deemphasis_divisor_for(const receiver_state& s) {
  // The filter runs at the rate that reaches it: the output rate when the rate
  // reducer runs (output_rate > 0), otherwise the demodulation rate divided by
  // the output oversampling. An -r of 0 or below leaves the reducer off, so it
  // counts as not set, like the default -1.
  double rate;
  if (s.output_rate > 0) {
    rate = s.output_rate;
  } else {
    rate = s.output_oversampling > 0
               ? static_cast<double>(s.sample_rate / static_cast<uint32_t>(s.output_oversampling))
               : 0.0;
  }
  if (!(rate > 0.0)) return 1;
  const double x = 1.0 / (1.0 - std::exp(-1.0 / (rate * 75e-6)));
  const double rounded = x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  if (!(rounded >= 1.0)) return 1;
  if (rounded > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(rounded);
}

}  // namespace brisel
