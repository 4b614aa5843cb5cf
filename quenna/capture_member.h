// What the shared capture serves: a TCP client's channel, and whatever else
// takes its part of the bank's blocks (a published channel, a listener, the
// spectrum rows). The service runs each member once per spectrum block, on one
// of its threads and never on two at once, and lets it go before the next
// block once it is finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dsp/channel_bank.h"

namespace quenna {

// Where a member's channel sits, for lines and displays about it. Read from
// any thread while the member runs.
struct member_summary {
  std::string kind;     // "client", "published", "listener", ...
  std::string address;  // the peer or the endpoint; may be empty
  int64_t centre_hz = 0;
  int64_t rate = 0;  // 0: the member has no channel (the spectrum rows)
};

class capture_member {
 public:
  virtual ~capture_member() = default;
  // One block of the bank, on the thread that owns the member for it.
  virtual void run_block(const dsp::spectrum_block& block) = 0;
  // True once the member is done; it is let go before the next block.
  virtual bool finished() const = 0;
  virtual member_summary summary() const = 0;
};

// The centre and rate a member shows, published by the thread that runs its
// channel and read by any other.
struct shown_channel {
  std::atomic<int64_t> centre_hz{0};
  std::atomic<int64_t> rate{0};
};

}  // namespace quenna
