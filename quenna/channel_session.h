// One client of the shared capture (-c above 1): its socket, its channel of
// the bank, its queue and its two threads. The listener owns the record (a
// shared pointer, which the service also holds while the channel runs); the
// command reader changes only the request, the thread that runs the channel
// (one of the service's, one at a time) applies it between blocks, the sender
// empties the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_member.h"
#include "channel_commands.h"
#include "channel_queue.h"
#include "dsp/channel_bank.h"

namespace quenna {

struct channel_client : capture_member {
  int socket = -1;
  std::string peer;  // "address:port", named by every line about this client
  capture_band band;

  // Set once the session is ending; never cleared.
  std::atomic<int> ending{0};
  std::string end_reason;  // under queue_lock: the first reason given

  // The command reader's latest request, for the channel's owner.
  std::mutex request_lock;
  bool request_pending = false;
  channel_tuning request;

  // The queue; queue_ready is signalled per append and at the end.
  std::mutex queue_lock;
  std::condition_variable queue_ready;
  byte_ring queue;
  // The sender is woken once this much is queued, not for every block: a
  // 250 kS/s client would otherwise cost a wake-up and a send every 1.5 ms.
  size_t wake_bytes = 2;

  // The channel's owner only (a thread of the service, between blocks).
  dsp::bank_channel channel;
  channel_tuning applied;
  bool silent = false;
  float scale = 128;  // the bank's values (units of 1/128) to bytes, times the gain
  std::vector<dsp::cf32> samples;
  std::vector<uint8_t> bytes;
  uint64_t drops_said = 0;  // bytes dropped as of the last line about it
  std::chrono::steady_clock::time_point last_drop_line{};

  std::thread sender, reader;
  shown_channel shown;  // the applied centre (absolute) and rate

  void run_block(const dsp::spectrum_block& block) override;
  bool finished() const override { return ending.load() != 0; }
  member_summary summary() const override;
};

// Designs the client's first channel and its queue; false if the bank refuses.
bool prepare_client(channel_client& c, const dsp::bank_layout& layout);

// Ends the session and only it, from any thread; the first reason stays.
void end_client(channel_client& c, std::string_view reason);

// One block of the bank for this client: the request applied, its channel
// run, its bytes queued. On the thread that owns the channel now.
void run_client_block(channel_client& c, const dsp::spectrum_block& block);

// The threads' bodies.
void client_sender(channel_client& c);
void client_reader(channel_client& c);

}  // namespace quenna
