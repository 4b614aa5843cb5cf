// The integer post-filters of the narrow-band chain, in place on 16-bit audio:
// sum decimation (-o), rate reduction (-r), the step de-emphasis (-D) and the
// DC blocker (-C; the broadcast chain's too, per channel). Their arithmetic is
// fixed byte for byte; every result that could leave the 16-bit range
// saturates instead of wrapping.
#pragma once

#include <cstdint>

namespace dsp {

// Sums whole groups of step samples into one; the trailing partial group is
// dropped. Returns the samples left.
int32_t sum_decimate(int16_t* audio, int32_t length, int32_t step);

// Averages runs of slow / fast samples, emitting fast outputs for every slow
// inputs (a phase accumulator), carried across blocks.
struct rate_reducer {
  int32_t slow;  // the rate that reaches it
  int32_t fast;  // the rate it gives; not above slow, or the block passes
  int32_t sum;
  int32_t phase;
};
void design_rate_reducer(rate_reducer& r, int32_t slow, int32_t fast);
void reset_rate_reducer(rate_reducer& r);
// Returns the samples left.
int32_t run_rate_reducer(rate_reducer& r, int16_t* audio, int32_t length);

// The first-order low-pass of -D: the level moves 1 / divisor of the way to
// each sample, rounded away from zero.
struct step_deemphasis {
  int32_t divisor;  // below 1 acts as 1, which passes the samples unchanged
  int32_t level;
};
// The divisor for 75 us at rate_hz (never below 1).
int32_t step_deemphasis_divisor(double rate_hz);
void design_step_deemphasis(step_deemphasis& f, int32_t divisor);
void reset_step_deemphasis(step_deemphasis& f);
void run_step_deemphasis(step_deemphasis& f, int16_t* audio, int32_t length);

// Takes 9/10 of the last level plus 1/10 of the block's mean off every sample
// of the block: frames samples, stride apart (one channel of interleaved ones).
struct dc_blocker {
  int32_t level;
};
void reset_dc_blocker(dc_blocker& d);
void run_dc_blocker(dc_blocker& d, int16_t* audio, int32_t frames, int32_t stride);

}  // namespace dsp
