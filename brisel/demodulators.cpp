/*
 * Each demodulator reads baseband_length values from the channel's baseband, fills its audio
 * buffer and sets audio_length, which tells later steps how much of the buffer is current. The
 * shared signature lets the settings hold any of them as a function pointer.
 */
#include "demodulators.h"

#include <algorithm>

#include "channel.h"
#include "dsp/envelope.h"

namespace brisel {

void demodulate_fm(channel_state& c, const receiver_settings&) {
  c.audio_length = dsp::run_fm_discriminator(c.discriminator, c.baseband.data(), c.baseband_length,
                                             c.audio.data());
}

void demodulate_am(channel_state& c, const receiver_settings& s) {
  c.audio_length =
      dsp::run_envelope(c.baseband.data(), c.baseband_length, s.level_scale, c.audio.data());
}

void demodulate_usb(channel_state& c, const receiver_settings& s) {
  c.audio_length =
      dsp::run_upper_sideband(c.baseband.data(), c.baseband_length, s.level_scale, c.audio.data());
}

void demodulate_lsb(channel_state& c, const receiver_settings& s) {
  c.audio_length =
      dsp::run_lower_sideband(c.baseband.data(), c.baseband_length, s.level_scale, c.audio.data());
}

void demodulate_raw(channel_state& c, const receiver_settings&) {
  // Bounds the copy by the audio buffer; a negative length gives none. The cast below wraps rather
  // than saturates: 40000 becomes -25536.
  const int32_t length = std::clamp(c.baseband_length, 0, static_cast<int32_t>(c.audio.size()));
  for (int32_t i = 0; i < length; ++i) c.audio[i] = static_cast<int16_t>(c.baseband[i]);
  c.audio_length = length;
}

void demodulate_broadcast(channel_state& c, const receiver_settings&) {
  if (!c.broadcast) {
    // Without a chain the length must still be set, or the previous block's audio would count as
    // new.
    c.audio_length = 0;
    return;
  }
  const int32_t pairs = std::max(c.baseband_length, 0) / 2;
  c.audio_length = static_cast<int32_t>(dsp::run_broadcast(
      *c.broadcast, c.baseband.data(), static_cast<size_t>(pairs), c.audio.data()));
}

const char* pilot_message(dsp::pilot_status status) {
  return status == dsp::pilot_status::present ? "Stereo pilot found.\n"
                                              : "Stereo pilot lost; mono.\n";
}

}  // namespace brisel
