// A run's settings and one channel for the stage tests, the settings filled
// with the run's defaults; each test sets what it needs and then designs the
// channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel.h"
#include "receiver_settings.h"

namespace brisel_test {

struct stage_run {
  brisel::receiver_settings s;
  brisel::channel_state c;
  // Builds the channel for the settings as they are now, for blocks of up to
  // block_bytes.
  void design(uint32_t block_bytes = brisel::RAW_BLOCK_SIZE) {
    brisel::design_channel(c, s, nullptr, block_bytes);
  }
};

inline std::unique_ptr<stage_run> make_run() {
  auto r = std::make_unique<stage_run>();
  brisel::reset_receiver_state(r->s);
  return r;
}

inline void set_baseband(brisel::channel_state& c, const std::vector<int32_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) c.baseband[i] = values[i];
  c.baseband_length = static_cast<int32_t>(values.size());
}

inline void set_audio(brisel::channel_state& c, const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) c.audio[i] = samples[i];
  c.audio_length = static_cast<int32_t>(samples.size());
}

inline std::vector<int16_t> audio_of(const brisel::channel_state& c) {
  return std::vector<int16_t>(c.audio.begin(), c.audio.begin() + c.audio_length);
}

}  // namespace brisel_test
