// The whole state of one reception run: settings, working buffers and filter
// state. One instance lives for the whole process (it is about 7 MB, so it is
// never placed on a thread's stack).
#pragma once

#include <cstdint>
#include <cstdio>

#include "broadcast.h"

namespace brisel {

constexpr int MAX_CHANNELS = 1000;
constexpr int RAW_BLOCK_SIZE = 1048576;  // bytes of one receive block
constexpr int BASEBAND_SIZE = 1048576;   // int32 values (I and Q interleaved)
constexpr int AUDIO_SIZE = 1048576;      // int16 samples
constexpr int FIR_WEIGHTS_SIZE = 256;
constexpr int DEFAULT_SAMPLE_RATE = 24000;
constexpr int DEFAULT_SQUELCH_DELAY = 20;

struct receiver_state;
using demodulator_fn = void (*)(receiver_state&);

struct receiver_state {
  int32_t acc_i;
  int32_t acc_q;
  int32_t last_i;
  int32_t last_q;
  int32_t acc_count;
  int32_t input_oversampling;
  int32_t output_oversampling;
  int32_t level_scale;
  int32_t squelch_level;
  int32_t squelch_delay;
  int32_t quiet_blocks;
  int32_t exit_on_squelch;
  int32_t stop_requested;
  uint8_t raw_block[RAW_BLOCK_SIZE];
  uint32_t raw_length;
  int32_t baseband[BASEBAND_SIZE];
  int16_t audio[AUDIO_SIZE];
  int32_t baseband_length;
  int32_t audio_length;
  std::FILE* sink;
  int32_t lower_edge;
  uint32_t channels[MAX_CHANNELS];
  int32_t channel_count;
  int32_t channel_index;
  uint32_t sample_rate;
  int32_t output_rate;
  int32_t use_fir;
  int32_t fir_weights[FIR_WEIGHTS_SIZE];
  int32_t fir_weight_sum;
  int32_t atan_math;
  int32_t deemphasis;
  int32_t deemphasis_divisor;
  int32_t rate_sum;
  int32_t rate_phase;
  int32_t dc_blocking;
  int32_t dc_level;
  demodulator_fn demodulator;
  // The broadcast receiver of -B: its settings, filters and carried state.
  broadcast_receiver broadcast;
};

// Angle methods of the FM discriminator (atan_math).
constexpr int ATAN_STD = 0;
constexpr int ATAN_FAST = 1;
constexpr int ATAN_LUT = 2;

// Fills the record with the defaults of a run before the command line is read:
// FM, 24 kHz, squelch delay 20, output oversampling 1, output rate unset (-1),
// everything else 0. Defined with the command line (settings.cpp).
void reset_receiver_state(receiver_state& s);

}  // namespace brisel
