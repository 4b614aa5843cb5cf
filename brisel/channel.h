// One channel of a run: its filters, its squelch and its buffers, apart from
// the run's settings, so that a process can run several. A channel's buffers
// are sized by the blocks it takes and its rates (about 150 KB at the
// defaults); the broadcast chain exists only with -B. Free of threads, locks
// and I/O, so that a test or a benchmark can call each step directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/audio_filters.h"
#include "dsp/broadcast.h"
#include "dsp/fm_discriminator.h"
#include "dsp/sum_decimator.h"
#include "receiver_settings.h"

namespace brisel {

struct channel_state {
  dsp::sum_decimator decimator;
  dsp::fm_discriminator discriminator;
  dsp::rate_reducer reducer;                           // -r
  dsp::step_deemphasis deemphasis;                     // -D
  dsp::dc_blocker dc[2];                               // -C: mono or left, right
  std::unique_ptr<dsp::broadcast_receiver> broadcast;  // -B only
  // Squelch: blocks in a row at or below the level, and whether the run must
  // end (a negative -t ends the run on squelch).
  int32_t quiet_blocks = 0;
  int32_t stop_requested = 0;
  // The block being worked on: baseband values (I, Q interleaved) and audio,
  // for input blocks of up to block_bytes.
  uint32_t block_bytes = 0;
  std::vector<int32_t> baseband;
  int32_t baseband_length = 0;
  std::vector<int16_t> audio;
  int32_t audio_length = 0;
};

// Builds the channel's stages for the settings (after the tuning plan set the
// input oversampling) and sizes its buffers for blocks of up to block_bytes;
// table is the run's shared angle table for -A lut (may be null). False when
// the broadcast chain cannot be built for these rates.
bool design_channel(channel_state& c, const receiver_settings& s, const dsp::angle_table* table,
                    uint32_t block_bytes);

// Back to the state after the design: nothing received.
void reset_channel(channel_state& c);

// The steps of one block. First the quarter-turn rotation (in place, so bytes
// holds length rounded up to 8) and the decimator; a block longer than the
// channel was designed for keeps its first block_bytes.
void rotate_and_decimate(channel_state& c, const receiver_settings& s, uint8_t* bytes,
                         uint32_t length);

// Squelch of one demodulated block: updates quiet_blocks and stop_requested and
// mutes the block when one channel is quiet for too long. Returns true when the
// scanner must hop to the next channel after this block is written.
bool apply_squelch(channel_state& c, const receiver_settings& s);

// The demodulator and, unless it is the raw one, the squelch (returns the hop
// flag), for a caller that reports audio_length before the post-filters ...
bool demodulate_and_squelch(channel_state& c, const receiver_settings& s);
// ... then sum decimation (-o), rate reduction (-r), de-emphasis (-D) and DC
// blocking (-C), each only when enabled. Not for raw mode.
void apply_post_filters(channel_state& c, const receiver_settings& s);

// Both, as the demodulation thread runs them. Returns true when a hop must
// follow the write.
bool demodulate_block(channel_state& c, const receiver_settings& s);

}  // namespace brisel
