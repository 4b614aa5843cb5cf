/*
 * Turns blocks of the shared capture into frames for the live page. The spectrum member sums some
 * blocks of each period into a display row; a listener runs its channel, demodulates the samples
 * and cuts the audio into frames of equal length. Requests reach a listener through a locked slot
 * that is emptied at the start of its next block, so the channel and demodulator are touched only
 * from run_block. Finished frames leave through the deliver callback.
 */
#include "web_members.h"

#include <algorithm>
#include <cmath>

#include "web_frames.h"

namespace quenna {

bool prepare_spectrum(spectrum_member& m, const dsp::bank_layout& layout, const capture_band& band,
                      frame_sink deliver) {
  m.band = band;
  m.deliver = std::move(deliver);
  const int32_t bins = std::min(DISPLAY_BINS, layout.size);
  if (!dsp::design_spectrum_display(m.display, layout.size, bins)) return false;
  m.row.resize(static_cast<size_t>(bins));
  // Blocks come at rate / advance a second (about 670 with 500 Hz bins).
  const double blocks_per_second =
      static_cast<double>(layout.capture_rate) / static_cast<double>(layout.advance);
  // At 670 blocks a second, 670 / 20 is cut to 33 blocks a row, or about 20.3 rows a second. The
  // floor of 1 keeps the modulo in run_block from dividing by zero.
  m.period = std::max<int64_t>(1, static_cast<int64_t>(blocks_per_second / ROWS_PER_SECOND));
  return true;
}

void spectrum_member::run_block(const dsp::spectrum_block& block) {
  const int64_t phase = block.sequence % period;
  // With a period of 33, phases 25 to 32 are summed and the row goes out at 32. A period of 8 or
  // less sums every block.
  if (phase >= period - BLOCKS_PER_ROW) dsp::add_spectrum_block(display, block.bins.get());
  if (phase != period - 1) return;
  dsp::take_spectrum_row(display, row.data());
  deliver(std::make_shared<const std::vector<uint8_t>>(encode_spectrum_row(
      sequence++, static_cast<uint64_t>(band.centre), static_cast<uint32_t>(band.rate), row)));
}

void request_listening(web_listener& l, const listening_state& s) {
  std::lock_guard lock(l.request_lock);
  // A request not yet taken is overwritten: of several made between two blocks only the last
  // counts.
  l.request = s;
  l.request_pending = true;
}

member_summary web_listener::summary() const {
  return {"listener", address, shown.centre_hz.load(), shown.rate.load()};
}

namespace {

// Takes the page's request: a new demodulator for a new mode or bandwidth, the
// channel moved or resized. A request the bank refuses (never one the
// controls let through) leaves the listener as it was.
void apply_request(web_listener& l) {
  listening_state wanted;
  {
    // Held just for the copy, so a page making a request never waits for filter design. A request
    // that comes during the design stays pending for the next block.
    std::lock_guard lock(l.request_lock);
    if (!l.request_pending) return;
    l.request_pending = false;
    wanted = l.request;
  }
  // A change of frequency or squelch alone keeps the demodulator and its running state, so the
  // audio goes on without a restart.
  const bool new_chain =
      !l.designed || wanted.mode != l.applied.mode || wanted.bandwidth != l.applied.bandwidth;
  const dsp::listener_plan plan = dsp::plan_listener(wanted.mode, wanted.bandwidth);
  const int64_t offset = wanted.frequency - l.band.centre;
  if (!l.designed) {
    if (!dsp::design_channel(l.channel, l.layout, offset, plan.channel_rate)) return;
  } else if (offset != l.channel.centre_hz || plan.channel_rate != l.channel.rate) {
    if (!dsp::retune_channel(l.channel, offset, plan.channel_rate)) return;
  }
  if (new_chain) {
    if (!dsp::design_listener_demodulator(l.demodulator, wanted.mode, wanted.bandwidth)) return;
    // Audio of the old chain still waiting is dropped: a frame holds one rate.
    l.audio.clear();
  }
  l.designed = true;
  l.applied = wanted;
  // Stored once the channel is in place; summary reads these atomics without the request lock.
  l.shown.centre_hz = wanted.frequency;
  l.shown.rate = plan.channel_rate;
}

void send_frames(web_listener& l) {
  const int32_t rate = l.demodulator.plan.audio_rate;
  const size_t length = static_cast<size_t>(rate / FRAMES_PER_SECOND);
  size_t at = 0;
  while (l.audio.size() - at >= length) {
    const double power = l.power_count > 0 ? l.power_sum / static_cast<double>(l.power_count) : 0;
    // Zero power has no logarithm, so it takes the floor of -150 dB.
    const float level = power > 0 ? static_cast<float>(10 * std::log10(power)) : -150.0f;
    const bool open = !l.applied.squelch || level >= *l.applied.squelch;
    l.frame.resize(length);
    // A closed squelch sends zeros rather than nothing, so frames and next_index keep pace with
    // time.
    for (size_t i = 0; i < length; ++i) l.frame[i] = open ? audio_sample(l.audio[at + i]) : 0;
    l.deliver(std::make_shared<const std::vector<uint8_t>>(
        encode_audio_frame(open ? AUDIO_SQUELCH_OPEN : 0, static_cast<uint32_t>(rate), l.next_index,
                           std::max(level, -150.0f), l.frame)));
    l.next_index += length;
    at += length;
    l.power_sum = 0;
    l.power_count = 0;
  }
  // A part frame stays for the next block. At 48000 Hz a frame would be 1920 samples, so 5000
  // waiting give two frames and leave 1160.
  l.audio.erase(l.audio.begin(), l.audio.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void web_listener::run_block(const dsp::spectrum_block& block) {
  apply_request(*this);
  if (!designed) return;
  samples.clear();
  dsp::run_channel(channel, block, samples);
  // The mean is turned back into a sum, so blocks with different sample counts weigh correctly in
  // the frame's level.
  power_sum +=
      dsp::mean_power(samples.data(), samples.size()) * static_cast<double>(samples.size());
  power_count += static_cast<int64_t>(samples.size());
  dsp::run_listener_demodulator(demodulator, samples.data(), samples.size(), audio);
  send_frames(*this);
}

}  // namespace quenna
