// The settings of one reception run, as the command line leaves them and the
// tuning plan completes them. Plain data (the command line clears it with
// memset); the state that changes block by block is each channel's own
// (channel.h).
#pragma once

#include <cstdint>

#include "dsp/fm_discriminator.h"

namespace brisel {

// Channels a scan takes (the limit is refused, as it always was), and the
// entries the list holds: one more than -P accepts, so that a longer list is
// seen and refused rather than cut.
constexpr int MAX_CHANNELS = 1000;
constexpr int MAX_PARALLEL_CHANNELS = 1280;
constexpr int CHANNEL_ENTRIES = MAX_PARALLEL_CHANNELS + 1;
constexpr int RAW_BLOCK_SIZE = 1048576;  // bytes of one receive block, at most
constexpr int DEFAULT_SAMPLE_RATE = 24000;
constexpr int DEFAULT_SQUELCH_DELAY = 20;

struct receiver_settings;
struct channel_state;
// The demodulator of a run: baseband to audio, on one channel.
using demodulator_fn = void (*)(channel_state&, const receiver_settings&);

// Angle methods of the FM discriminator (atan_math).
constexpr int ATAN_STD = dsp::ANGLE_STD;
constexpr int ATAN_FAST = dsp::ANGLE_FAST;
constexpr int ATAN_LUT = dsp::ANGLE_TABLE;

// What -B, -S and -e set; the broadcast chain itself is each channel's.
struct broadcast_settings {
  int32_t stereo;  // -S
  int32_t tau_us;  // -e: 50 or 75
};

struct receiver_settings {
  // Set by the tuning plan from the sample rate and the demodulator; the same
  // for every channel.
  int32_t input_oversampling;
  int32_t level_scale;
  int32_t output_oversampling;
  int32_t squelch_level;
  int32_t squelch_delay;
  int32_t exit_on_squelch;
  int32_t lower_edge;
  uint32_t channels[CHANNEL_ENTRIES];
  int32_t channel_count;
  // The scanner's position: the channel the radio is tuned to.
  int32_t channel_index;
  uint32_t sample_rate;
  int32_t output_rate;
  int32_t use_fir;
  int32_t atan_math;
  int32_t deemphasis;
  int32_t deemphasis_divisor;
  int32_t dc_blocking;
  demodulator_fn demodulator;
  broadcast_settings broadcast;
};

// Fills the record with the defaults of a run before the command line is read:
// FM, 24 kHz, squelch delay 20, output oversampling 1, output rate unset (-1),
// everything else 0. Defined with the command line (settings.cpp).
void reset_receiver_state(receiver_settings& s);

}  // namespace brisel
