// Every channel of a capture at once (-P): the plan of the capture for a
// run's settings, and per channel the bank's cut of the capture followed by
// the same chain a single channel runs after its decimator (demodulator,
// squelch, post-filters). Pure: no I/O, no threads; a channel record belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "capture_plan.h"
#include "channel.h"
#include "dsp/channel_bank.h"
#include "receiver_settings.h"

namespace brisel {

// The capture for the run's channels, each taking the rate its chain
// demodulates at (sample_rate, the decimator's output without -P). With -E
// each channel's band starts at its frequency instead of being centred on it,
// as without -P.
capture_plan plan_parallel_capture(const receiver_settings& s);

// The settings every channel's chain runs with: those of the run, as for one
// channel (so the squelch mutes rather than hops), the input oversampling and
// level scale of the single-channel plan (so the levels are the same), and
// the squelch block of that plan.
receiver_settings chain_settings_for(const receiver_settings& s);

// Baseband pairs per squelch block: the pairs one radio transfer of 131072
// pairs gives a single channel after its decimator, so the squelch delay (-t)
// lasts as long as without -P.
int32_t squelch_block_pairs(const receiver_settings& chain);

struct parallel_channel {
  uint32_t frequency = 0;  // as given, Hz
  dsp::bank_channel bank;
  channel_state chain;
  float scale = 1;                 // bank output (units of 1/128) to the decimator's sums
  int32_t block_pairs = 0;         // pairs per squelch block
  std::vector<dsp::cf32> pending;  // bank output not yet a whole squelch block
  std::vector<int16_t> audio;      // demodulated and not yet taken by the writer
  // The squelch: open after the last block; the changes since the writer
  // last looked (the writer clears them).
  bool open = false;
  bool was_open_in_audio = false;  // some block of audio was open
  int32_t opened = 0;
  int32_t closed = 0;
  // -B: pilot changes of the last blocks (the writer clears them).
  std::vector<dsp::pilot_status> pilot_events;
};

// Builds the channel at frequency (offset Hz from the capture's centre) for
// the chain settings; table is the run's angle table for -A lut (may be
// null). False when the bank or the chain cannot be built for these rates.
bool design_parallel_channel(parallel_channel& p, const dsp::bank_layout& layout, int64_t offset_hz,
                             uint32_t frequency, const receiver_settings& chain,
                             const dsp::angle_table* table);

// One spectrum block: the channel's bank output, and each squelch block it
// completes through the chain into audio. Returns the squelch blocks done.
int32_t run_parallel_channel(parallel_channel& p, const receiver_settings& chain,
                             const dsp::spectrum_block& block);

// One squelch block of baseband (block_pairs complex values in units of
// 1/128) through the chain; its audio is appended. Exposed for tests.
void run_chain_block(parallel_channel& p, const receiver_settings& chain, const dsp::cf32* iq);

}  // namespace brisel
