// The page's members of the shared capture: the spectrum rows (one member
// whatever the number of pages: each row is encoded once and the same buffer
// goes to every page) and a listener per page that listens (its own channel
// of the bank, its demodulator, its squelch and its audio frames). Both hand
// their frames to a callback that must not block (the page server posts them
// to its I/O thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_member.h"
#include "channel_commands.h"
#include "dsp/channel_bank.h"
#include "dsp/listener_demodulator.h"
#include "dsp/spectrum_display.h"
#include "web_control.h"

namespace quenna {

using shared_frame = std::shared_ptr<const std::vector<uint8_t>>;
using frame_sink = std::function<void(shared_frame)>;

constexpr int32_t DISPLAY_BINS = 1024;
// Rows a second: at least the 10 the page needs, few enough that a row
// averages several blocks.
constexpr int32_t ROWS_PER_SECOND = 20;
// Blocks summed into each row (the last ones before it is due).
constexpr int32_t BLOCKS_PER_ROW = 8;

struct spectrum_member : capture_member {
  capture_band band;
  int64_t period = 1;  // blocks per row
  dsp::spectrum_display display;
  std::vector<uint8_t> row;
  uint32_t sequence = 0;
  frame_sink deliver;
  std::atomic<bool> done{false};

  void run_block(const dsp::spectrum_block& block) override;
  bool finished() const override { return done.load(); }
  member_summary summary() const override { return {"spectrum", "", band.centre, 0}; }
};

// False when the display cannot be laid out for the bank.
bool prepare_spectrum(spectrum_member& m, const dsp::bank_layout& layout, const capture_band& band,
                      frame_sink deliver);

// Audio frames of 40 ms.
constexpr int32_t FRAMES_PER_SECOND = 25;

struct web_listener : capture_member {
  capture_band band;
  dsp::bank_layout layout;
  std::string address;  // the page's peer
  frame_sink deliver;
  std::atomic<bool> done{false};

  // The page's latest request, for the channel's owner.
  std::mutex request_lock;
  bool request_pending = false;
  listening_state request;

  // The channel's owner only (a thread of the service, between blocks).
  listening_state applied;
  bool designed = false;
  dsp::bank_channel channel;
  dsp::listener_demodulator demodulator;
  std::vector<dsp::cf32> samples;
  std::vector<float> audio;  // demodulated, not yet framed
  std::vector<int16_t> frame;
  double power_sum = 0;  // of the channel's samples since the last frame
  int64_t power_count = 0;
  uint64_t next_index = 0;  // of the next audio sample since listening began

  shown_channel shown;

  void run_block(const dsp::spectrum_block& block) override;
  bool finished() const override { return done.load(); }
  member_summary summary() const override;
};

// A new request from the page (any thread); taken at the next block.
void request_listening(web_listener& l, const listening_state& s);

}  // namespace quenna
