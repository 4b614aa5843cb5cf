// Channels of the shared capture published on ZeroMQ (-z): each a member of
// the capture with a PUB socket of its own. One message per block of the bank,
// holding the block's whole complex float32 items (I then Q, little-endian;
// a radio byte v is v / 128) and nothing else, which is what a flow graph's
// ZMQ SUB Source reads with tags off and no key.
//
// Threads: the sockets are made and bound on the listener's thread, used by
// one of the service's threads at a time (the service hands a member from one
// thread to the next under its own lock), and closed on the listener's thread
// once the service has stopped. A subscriber that reads too slowly loses
// messages inside ZeroMQ (the high-water mark, about 2 s of its channel):
// sends never wait, so it slows neither the radio nor anyone else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_member.h"
#include "channel_commands.h"
#include "dsp/channel_bank.h"
#include "settings.h"

namespace quenna {

// Closes a ZeroMQ socket (linger 0: what is unsent is dropped at once).
struct zmq_socket_close {
  void operator()(void* socket) const;
};
using zmq_socket_handle = std::unique_ptr<void, zmq_socket_close>;

// Ends a ZeroMQ context; its sockets must be closed first.
struct zmq_context_end {
  void operator()(void* context) const;
};
using zmq_context_handle = std::unique_ptr<void, zmq_context_end>;

class zmq_channel : public capture_member {
 public:
  void run_block(const dsp::spectrum_block& block) override;
  bool finished() const override { return false; }
  member_summary summary() const override;

  published_channel wanted;
  std::string endpoint;  // as bound: a wildcard port resolved
  zmq_socket_handle socket;
  int64_t centre_offset = 0;  // Hz from the capture's centre
  dsp::bank_channel channel;  // the owning thread's only
  std::vector<dsp::cf32> items;
  std::atomic<uint64_t> published{0};  // messages ZeroMQ took
  std::atomic<uint64_t> refused{0};    // messages ZeroMQ would not take
  std::atomic<uint64_t> items_published{0};
  std::chrono::steady_clock::time_point reported_at;  // the listener's only
};

struct zmq_publishing {
  // Declared first, so it ends after the channels' sockets have closed.
  zmq_context_handle context;
  std::vector<std::shared_ptr<zmq_channel>> channels;
};

// Makes and binds one socket per channel, in order, before anything is
// served, their high-water mark set for the bank's blocks at that capture
// rate. "" when every one is bound; else the line that ends quenna, with
// ZeroMQ's own reason, and nothing left open.
std::string bind_publishing(zmq_publishing& p, const std::vector<published_channel>& wanted,
                            int64_t capture_rate);

// Designs each channel on the bank's layout; false (with a line) if the bank
// refuses one. Each line says where a channel is published.
bool design_publishing(zmq_publishing& p, const capture_band& band, const dsp::bank_layout& layout);

// ZeroMQ's high-water mark, in messages (blocks): 2 s of any channel.
int high_water_mark(int64_t capture_rate, int32_t advance);

// A line per channel whose last one is a minute old (or older), with its
// count of blocks published; at the end (final) one line per channel.
void report_publishing(zmq_publishing& p, std::chrono::steady_clock::time_point now, bool final);

// Closes the sockets and the context; the service must have stopped.
void end_publishing(zmq_publishing& p);

}  // namespace quenna
