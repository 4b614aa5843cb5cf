// A client's commands when it has a channel of its own (-c above 1): tuning,
// rate and gain act on its channel; what would change the radio is logged and
// ignored. Pure: no socket, no radio.
#pragma once

#include <cstdint>
#include <string>

#include "commands.h"

namespace quenna {

// What the client asked for last. The centre is kept even where the channel
// does not fit (it then carries silence), so a later rate can make it fit.
struct channel_tuning {
  int64_t centre_offset = 0;  // Hz from the capture's centre
  int64_t rate = 0;           // Hz
  int32_t gain_tenths = 0;    // the channel's digital gain, tenths of dB; 0 is unity
};

struct capture_band {
  int64_t centre = 0;  // Hz, the radio's frequency
  int64_t rate = 0;    // the capture's rate
};

// A new client's channel: the capture's centre at 2.048 MS/s, or 0.8 x the
// capture rate if that is smaller.
channel_tuning first_tuning(const capture_band& band);

// The largest channel rate: 0.8 x the capture rate.
int64_t max_channel_rate(const capture_band& band);
bool channel_fits(const capture_band& band, const channel_tuning& t);

struct channel_effect {
  std::string message;   // standard output, each line naming the client; empty for unknown codes
  std::string warning;   // standard error: a refusal, or a channel that no longer fits
  bool changed = false;  // the tuning changed: the channel's owner applies it
};

// Applies the command to t. Gains are bounded to +-100 dB.
channel_effect interpret_channel_command(const command_frame& frame, const capture_band& band,
                                         const std::string& peer, channel_tuning& t);

}  // namespace quenna
