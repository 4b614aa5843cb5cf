#include "audio_filters.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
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

void design_rate_reducer(rate_reducer& r, int32_t slow, int32_t fast) {
  r.slow = slow;
  r.fast = fast;
  reset_rate_reducer(r);
}

void reset_rate_reducer(rate_reducer& r) {
  r.sum = 0;
  r.phase = 0;
}

int32_t run_rate_reducer(rate_reducer& r, int16_t* audio, int32_t length) {
  const int32_t slow = r.slow;
  const int32_t fast = r.fast;
  // The command line refuses an output rate above the demodulation rate; for
  // any such state (no whole run length) the block passes unchanged.
  if (fast <= 0 || slow < fast) return std::max(length, 0);
  const int32_t run = slow / fast;
  int32_t out = 0;
  // A run of slow / fast 16-bit samples fits 32 bits for every rate the radio
  // captures at; the 64-bit sum keeps even absurd ratios free of overflow.
  int64_t sum = r.sum;
  // phase + fast reaches up to 2 x slow - 1, beyond 32 bits once slow passes
  // 2^30, so the phase is kept in 64 bits. Each step leaves it between
  // min(start, 0) and max(start, slow - 1): the stored value fits again.
  int64_t phase = r.phase;
  // At most one output per input (fast <= slow), so out never passes i.
  for (int32_t i = 0; i < length; ++i) {
    sum += audio[i];
    phase += fast;
    if (phase >= slow) {
      audio[out++] = saturate16(sum / run);
      phase -= slow;
      sum = 0;
    }
  }
  r.sum = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
  r.phase = static_cast<int32_t>(phase);
  return out;
}

int32_t step_deemphasis_divisor(double rate) {
  if (!(rate > 0.0)) return 1;
  const double x = 1.0 / (1.0 - std::exp(-1.0 / (rate * 75e-6)));
  const double rounded = x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  if (!(rounded >= 1.0)) return 1;
  if (rounded > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(rounded);
}

void design_step_deemphasis(step_deemphasis& f, int32_t divisor) {
  f.divisor = divisor;
  reset_step_deemphasis(f);
}

void reset_step_deemphasis(step_deemphasis& f) {
  f.level = 0;
}

void run_step_deemphasis(step_deemphasis& f, int16_t* audio, int32_t length) {
  // A divisor below 1 has no filter; 1 passes the samples unchanged.
  const int32_t a = std::max(f.divisor, 1);
  const int32_t half = a / 2;
  int32_t level = f.level;
  for (int32_t i = 0; i < length; ++i) {
    // The level moves towards the sample without overshooting, so it stays
    // in the 16-bit range once it is there.
    const int32_t d = audio[i] - level;
    level += d > 0 ? (d + half) / a : (d - half) / a;
    audio[i] = saturate16(level);
  }
  f.level = level;
}

void reset_dc_blocker(dc_blocker& d) {
  d.level = 0;
}

void run_dc_blocker(dc_blocker& d, int16_t* audio, int32_t frames, int32_t stride) {
  if (frames <= 0) return;  // no mean: the block and the level stay as they are
  int64_t sum = 0;
  for (int32_t i = 0; i < frames; ++i) sum += audio[static_cast<int64_t>(i) * stride];
  const int64_t mean = sum / frames;
  const int32_t level = static_cast<int32_t>((static_cast<int64_t>(d.level) * 9 + mean) / 10);
  for (int32_t i = 0; i < frames; ++i) {
    int16_t& v = audio[static_cast<int64_t>(i) * stride];
    v = saturate16(int64_t{v} - level);
  }
  d.level = level;
}

}  // namespace dsp
