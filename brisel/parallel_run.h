// The threads and the output of -P: the radio's blocks go into a ring, one
// thread turns them into the bank's spectrum blocks, a pool runs every
// channel on each block, and the same thread writes the channels' audio (one
// file each, or their mix) and tells the squelch changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture_plan.h"
#include "channel_outputs.h"
#include "dsp/channel_bank.h"
#include "dsp/fm_discriminator.h"
#include "parallel_channels.h"
#include "radio/iq_source.h"
#include "receiver_settings.h"

namespace brisel {

struct parallel_run {
  receiver_settings chain;  // what every channel's chain runs with
  capture_plan plan;
  dsp::bank_layout layout;
  dsp::angle_table table;  // -A lut only
  std::vector<parallel_channel> channels;
  // -O: one file per channel, in the plan's order; otherwise the mix.
  std::vector<std::FILE*> files;
  std::vector<std::string> names;
  std::FILE* mixed = nullptr;
  // A server's blocks wait for room in the ring (TCP holds the server back);
  // a local radio's block is dropped when the ring is full.
  bool gather = false;
  uint64_t blocks_lost = 0;
};

// The channels of the plan, built for the run's settings; false after a
// message on standard error when the bank or a chain cannot be built.
bool set_up_parallel(parallel_run& p, const receiver_settings& s);

// Opens one file per channel, named from the pattern (raising the limit of
// open files where the system allows it); false after the message.
bool open_channel_files(parallel_run& p, const output_pattern& pattern);
// Closes them; false after the message when one could not be written.
bool close_channel_files(parallel_run& p);

struct parallel_result {
  int streaming = 0;  // the source's last streaming state
  bool cancelled = false;
};

// Receives from the open, tuned source until the run ends (a signal, a write
// error, a squelch exit, the source stopping); stop_receiving stops the
// source. The global do_exit and write_failed are the pipeline's.
parallel_result receive_parallel(radio::iq_source& source, parallel_run& p,
                                 const std::function<void()>& stop_receiving);

}  // namespace brisel
