// One reception run: its settings, what its channels share (the angle table),
// its channel, and the block slot between the radio's callback and the
// demodulation thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "channel.h"
#include "dsp/fm_discriminator.h"
#include "receiver_settings.h"

namespace brisel {

struct receiver {
  receiver_settings settings;
  dsp::angle_table angle_table;  // designed for -A lut only
  channel_state channel;
  // The slot: the last block received, RAW_BLOCK_SIZE bytes at most (a
  // multiple of 8, as the rotation needs).
  std::vector<uint8_t> raw_block;
  uint32_t raw_length = 0;
  std::FILE* sink = nullptr;
  // A server's blocks (2 bytes to 64 KiB) are gathered into slots of the
  // HackRF's transfer size, and a full slot waits for the demodulation thread
  // rather than being overwritten: TCP then holds the server back, and no
  // sample is lost. A local radio's blocks overwrite a slot not yet taken.
  bool gather = false;
  // After a hop, what arrives within this many ms is dropped unjudged (0: only
  // the block the radio was capturing during the retune).
  int32_t settle_ms = 0;
  // What the demodulation thread asks of the radio, set by the main routine
  // (the only code that drives it): the hop that follows a block with the hop
  // flag, once it is written, and the end of the stream.
  std::function<void()> hop_to_next_channel;
  std::function<void()> stop_receiving;
};

// The angle table (for -A lut), the channel and the slot, once the settings
// are complete and the tuning plan has set the oversampling. Prints nothing;
// the status says what could not be built (the table's memory, or the
// channel's broadcast chain for these rates).
enum class setup_status { ok, no_table, no_channel };
setup_status set_up_receiver(receiver& r);

}  // namespace brisel
