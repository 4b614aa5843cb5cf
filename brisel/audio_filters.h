// Post-processing of the demodulated audio, in place on audio/audio_length.
#pragma once

#include <cstdint>

#include "receiver_state.h"

namespace brisel {

// Running output of the de-emphasis filter; only the demodulation thread uses it.
extern int32_t deemphasis_level;

int32_t sum_decimate(int16_t* audio, int32_t length, int32_t step);
void reduce_rate(receiver_state& s);
void apply_deemphasis(receiver_state& s);
void block_dc(receiver_state& s);

// Divisor of the de-emphasis filter for the rate that reaches it: output_rate
// when the rate reducer runs (output_rate > 0), otherwise sample_rate /
// output_oversampling, so -r 0 or a negative -r count as not set, like the
// default -1. Never below 1.
int32_t deemphasis_divisor_for(const receiver_state& s);

}  // namespace brisel
