#include "parallel_channels.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "demodulators.h"
#include "tuning.h"

namespace brisel {

namespace {
// The pairs of one radio transfer (262144 bytes), the block a single channel's
// squelch judges.
constexpr int32_t TRANSFER_PAIRS = 131072;
}  // namespace

capture_plan plan_parallel_capture(const receiver_settings& s) {
  // -E puts each channel's band above its frequency: the bank cuts the band's
  // centre.
  const uint32_t shift = s.lower_edge ? s.sample_rate / 2 : 0;
  std::vector<uint32_t> centres(s.channels, s.channels + std::max(s.channel_count, 0));
  for (uint32_t& c : centres) c = c > UINT32_MAX - shift ? UINT32_MAX : c + shift;
  return plan_capture(centres, s.sample_rate);
}

receiver_settings chain_settings_for(const receiver_settings& s) {
  receiver_settings chain = s;
  plan_channel(chain, 0);  // the oversampling and level scale of one channel
  chain.channel_count = 1;
  chain.channel_index = 0;
  return chain;
}

int32_t squelch_block_pairs(const receiver_settings& chain) {
  return std::max(1, TRANSFER_PAIRS / std::max(1, chain.input_oversampling));
}

bool design_parallel_channel(parallel_channel& p, const dsp::bank_layout& layout, int64_t offset_hz,
                             uint32_t frequency, const receiver_settings& chain,
                             const dsp::angle_table* table) {
  p.frequency = frequency;
  if (!dsp::design_channel(p.bank, layout, offset_hz, chain.sample_rate)) return false;
  p.block_pairs = squelch_block_pairs(chain);
  // The chain's buffers hold one squelch block: the bytes a decimator would
  // take for it.
  const uint32_t bytes = 2 * static_cast<uint32_t>(p.block_pairs) *
                         static_cast<uint32_t>(std::max(1, chain.input_oversampling));
  if (!design_channel(p.chain, chain, table, bytes)) return false;
  // The decimator sums input_oversampling bytes centred on 0; the bank's
  // output is the byte value / 128 at unity gain.
  p.scale = 128.0f * static_cast<float>(std::max(1, chain.input_oversampling));
  p.pending.clear();
  p.pending.reserve(static_cast<size_t>(p.block_pairs) * 2);
  p.audio.clear();
  // Without a squelch level every channel is open; with one, a channel opens
  // when a block rises above it (as the scanner's next channel is judged).
  // A run that ends on squelch (-t negative, one channel) starts open, as
  // without -P, so that it ends after that many quiet blocks, not at once.
  p.open =
      chain.squelch_level == 0 || chain.demodulator == demodulate_raw || chain.exit_on_squelch != 0;
  if (!p.open)
    p.chain.quiet_blocks = chain.squelch_delay < INT32_MAX ? chain.squelch_delay + 1 : INT32_MAX;
  p.was_open_in_audio = false;
  p.opened = p.closed = 0;
  p.pilot_events.clear();
  return true;
}

void run_chain_block(parallel_channel& p, const receiver_settings& chain, const dsp::cf32* iq) {
  channel_state& c = p.chain;
  const int32_t values = 2 * p.block_pairs;
  int32_t* base = c.baseband.data();
  for (int32_t i = 0; i < p.block_pairs; ++i) {
    base[2 * i] = static_cast<int32_t>(std::lrint(iq[i].real() * p.scale));
    base[2 * i + 1] = static_cast<int32_t>(std::lrint(iq[i].imag() * p.scale));
  }
  c.baseband_length = values;
  const bool raw = chain.demodulator == demodulate_raw;
  const bool judged = !raw && chain.squelch_level != 0;
  if (judged) {
    demodulate_and_squelch(c, chain);
    const bool open = c.quiet_blocks <= chain.squelch_delay;
    if (open && !p.open) ++p.opened;
    if (!open && p.open) ++p.closed;
    p.open = open;
  } else {
    demodulator_fn demodulator = chain.demodulator != nullptr ? chain.demodulator : demodulate_fm;
    demodulator(c, chain);
  }
  if (!raw) apply_post_filters(c, chain);
  if (c.broadcast) {
    for (int32_t e = 0; e < c.broadcast->event_count; ++e)
      p.pilot_events.push_back(c.broadcast->events[e]);
    c.broadcast->event_count = 0;
  }
  const int32_t length = std::clamp(c.audio_length, 0, static_cast<int32_t>(c.audio.size()));
  p.audio.insert(p.audio.end(), c.audio.begin(), c.audio.begin() + length);
  if (p.open) p.was_open_in_audio = true;
}

int32_t run_parallel_channel(parallel_channel& p, const receiver_settings& chain,
                             const dsp::spectrum_block& block) {
  dsp::run_channel(p.bank, block, p.pending);
  const size_t pairs = static_cast<size_t>(p.block_pairs);
  size_t done = 0;
  int32_t blocks = 0;
  while (p.pending.size() - done >= pairs) {
    run_chain_block(p, chain, p.pending.data() + done);
    done += pairs;
    ++blocks;
  }
  if (done > 0)
    p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<ptrdiff_t>(done));
  return blocks;
}

}  // namespace brisel
