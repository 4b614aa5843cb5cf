/*
 * Turns blocks of radio bytes into audio for one channel. The settings are only read, while filter
 * memory, buffers and the squelch count live in the channel's own state and carry over from block
 * to block. A channel is designed first, which also sizes its buffers. Then each block is rotated
 * and decimated into baseband, and demodulate_block takes that through demodulator, squelch and
 * post filters, in place in the audio buffer.
 */
#include "channel.h"

#include <algorithm>

#include "demodulators.h"
#include "dsp/deviation.h"
#include "dsp/iq_bytes.h"

namespace brisel {

// False comes only from a failed broadcast design. It returns before the buffers are sized and the
// state is reset, so the channel must not run then.
bool design_channel(channel_state& c, const receiver_settings& s, const dsp::angle_table* table,
                    uint32_t block_bytes) {
  dsp::design_sum_decimator(c.decimator, s.input_oversampling, s.use_fir != 0);
  dsp::design_fm_discriminator(c.discriminator, s.atan_math, table);
  // The rate that reaches the reducer after sum decimation: 96000 with an oversampling of 4 gives
  // 24000. An oversampling of 0 gives 0 instead of a division by zero.
  const int32_t slow =
      s.output_oversampling != 0 ? static_cast<int32_t>(s.sample_rate) / s.output_oversampling : 0;
  dsp::design_rate_reducer(c.reducer, slow, s.output_rate);
  dsp::design_step_deemphasis(c.deemphasis, s.deemphasis_divisor);
  for (auto& d : c.dc) dsp::reset_dc_blocker(d);
  c.broadcast.reset();
  if (s.demodulator == demodulate_broadcast) {
    c.broadcast = std::make_unique<dsp::broadcast_receiver>();
    if (!dsp::design_broadcast(*c.broadcast, static_cast<int32_t>(s.sample_rate),
                               s.output_oversampling, s.output_rate, s.broadcast.stereo != 0,
                               s.broadcast.tau_us))
      return false;
  }
  // Every demodulator writes at most one sample per baseband value (raw mode
  // one per value, stereo two per pair, the others one per pair), and the
  // squelch mutes up to the baseband length.
  const size_t values =
      2 * static_cast<size_t>(dsp::sum_decimator_capacity(s.input_oversampling, block_bytes));
  c.block_bytes = block_bytes;
  c.baseband.assign(values, 0);
  c.audio.assign(values, 0);
  reset_channel(c);
  return true;
}

// Clears what carries over between blocks but keeps the design and the buffer sizes. Zero lengths
// mark the old buffer contents as empty.
void reset_channel(channel_state& c) {
  dsp::reset_sum_decimator(c.decimator);
  dsp::reset_fm_discriminator(c.discriminator);
  dsp::reset_rate_reducer(c.reducer);
  dsp::reset_step_deemphasis(c.deemphasis);
  for (auto& d : c.dc) dsp::reset_dc_blocker(d);
  if (c.broadcast) dsp::reset_broadcast(*c.broadcast);
  c.quiet_blocks = 0;
  c.stop_requested = 0;
  c.baseband_length = 0;
  c.audio_length = 0;
}

// Rotates the caller's bytes in place. Bytes beyond the designed block size are dropped, since
// baseband has no room for them.
void rotate_and_decimate(channel_state& c, const receiver_settings&, uint8_t* bytes,
                         uint32_t length) {
  length = std::min(length, c.block_bytes);
  dsp::rotate_quarter(bytes, length);
  c.baseband_length = dsp::run_sum_decimator(c.decimator, bytes, length, c.baseband.data());
}

// True asks the caller to hop. With a squelch_delay of 10, ten quiet blocks pass unchanged and the
// eleventh acts; one block above the level on either axis restarts the count.
bool apply_squelch(channel_state& c, const receiver_settings& s) {
  const int32_t length = std::clamp(c.baseband_length, 0, static_cast<int32_t>(c.baseband.size()));
  int32_t dev_i = 0;
  int32_t dev_q = 0;
  dsp::measure_deviation(c.baseband.data(), length, dev_i, dev_q);
  if (dev_i > s.squelch_level || dev_q > s.squelch_level) {
    c.quiet_blocks = 0;
    return false;
  }
  // Saturating count: a very long silence must not wrap back to 0.
  if (c.quiet_blocks < INT32_MAX) ++c.quiet_blocks;
  if (c.quiet_blocks <= s.squelch_delay) return false;
  if (s.exit_on_squelch) c.stop_requested = 1;
  if (s.channel_count == 1) {
    // baseband_length entries: twice the demodulated samples, so every one of
    // them is silenced; bounded by the audio buffer.
    const int32_t muted =
        std::min(std::max(length, c.audio_length), static_cast<int32_t>(c.audio.size()));
    // The audio length stays, so silence lasts as long as the sound it replaces.
    std::fill(c.audio.begin(), c.audio.begin() + std::max(muted, 0), int16_t{0});
    return false;
  }
  return true;
}

bool demodulate_and_squelch(channel_state& c, const receiver_settings& s) {
  demodulator_fn demodulator = s.demodulator != nullptr ? s.demodulator : demodulate_fm;
  demodulator(c, s);
  if (demodulator == demodulate_raw) return false;
  return apply_squelch(c, s);
}

void apply_post_filters(channel_state& c, const receiver_settings& s) {
  int16_t* audio = c.audio.data();
  const int32_t length = std::clamp(c.audio_length, 0, static_cast<int32_t>(c.audio.size()));
  // The broadcast chain has filtered, resampled and de-emphasised already;
  // only the DC blocker is left, per channel.
  if (s.demodulator == demodulate_broadcast) {
    if (!s.dc_blocking) return;
    // Stereo samples alternate, so each side has its own blocker and a stride of 2: eight values
    // make four per side.
    const int32_t channels = c.broadcast && c.broadcast->stereo ? 2 : 1;
    for (int32_t k = 0; k < channels; ++k)
      dsp::run_dc_blocker(c.dc[k], audio + k, length / channels, channels);
    return;
  }
  if (s.output_oversampling > 1) {
    c.audio_length = dsp::sum_decimate(audio, c.audio_length, s.output_oversampling);
  }
  if (s.output_rate > 0) {
    c.audio_length = dsp::run_rate_reducer(
        c.reducer, audio, std::clamp(c.audio_length, 0, static_cast<int32_t>(c.audio.size())));
  }
  // Runs after both rate changes, as the divisor depends on the rate that arrives here.
  if (s.deemphasis) {
    dsp::run_step_deemphasis(c.deemphasis, audio,
                             std::clamp(c.audio_length, 0, static_cast<int32_t>(c.audio.size())));
  }
  if (s.dc_blocking) {
    dsp::run_dc_blocker(c.dc[0], audio,
                        std::clamp(c.audio_length, 0, static_cast<int32_t>(c.audio.size())), 1);
  }
}

// The post filters run even when a hop is due, so their state advances with each block that is not
// raw.
bool demodulate_block(channel_state& c, const receiver_settings& s) {
  const bool hop = demodulate_and_squelch(c, s);
  if (s.demodulator != demodulate_raw) apply_post_filters(c, s);
  return hop;
}

}  // namespace brisel
