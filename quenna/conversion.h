// The rate conversion in force, between the code that sets the radio's rate
// (start-up, the command reader, the reset after a connection) and the radio
// library's thread, which converts every block it receives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sample_queue.h"

namespace quenna {

// What the radio's rate calls for. Written by whoever sets the rate, read by
// the radio library's thread; one per radio.
struct conversion_control {
  // -N clears it for the whole run; fixed before any thread starts.
  bool enabled = true;
  // Low 32 bits: the factor asked for; high 32 bits: a count of requests, so
  // the receiving thread notices each one. One word, so the factor and its
  // count are always read together.
  std::atomic<uint64_t> request{1};
  // The radio's rate and the factor in force, (rate << 16) | factor; 0 before any.
  std::atomic<uint64_t> in_force{0};
};

// The radio now captures at radio_rate, to be decimated by factor: if either
// changed, the next block received and all after it are decimated by it, from
// a fresh filter. Setting the rate in force again changes nothing, so a client
// that repeats its rate sees no gap in its stream.
void use_rate(conversion_control& c, uint32_t radio_rate, int factor);

// One stream's filter state, touched by the radio library's thread only. A
// fresh one starts at the factor in force, so nothing of an earlier
// connection reaches the next one.
struct stream_conversion {
  stream_conversion();
  ~stream_conversion();
  stream_conversion(const stream_conversion&) = delete;
  stream_conversion& operator=(const stream_conversion&) = delete;
  struct state;
  std::unique_ptr<state> s;
};

// On the radio library's thread only: fills the chunk with what a received
// block becomes in the clients' format; false when the block completes no
// output sample.
bool convert_into_chunk(const conversion_control& c, stream_conversion& stream, sample_chunk& chunk,
                        const uint8_t* buffer, size_t length);

}  // namespace quenna
