// One client's bytes between the thread that runs its channel and its sender:
// a ring of fixed capacity that drops its own oldest bytes when the client
// falls behind, so a slow client never holds up the channel work. Pure data
// handling: the caller holds the client's queue lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quenna {

struct byte_ring {
  std::unique_ptr<uint8_t[]> data;  // pages are touched only as they are written
  size_t capacity = 0;              // even, so I/Q pairs never split at a drop
  size_t head = 0;                  // the oldest byte
  size_t size = 0;
  uint64_t dropped = 0;  // bytes dropped since the start, always whole pairs
};

// At most 4 s of the client's stream, at least 1 MiB: what a client may fall
// behind by before it loses samples.
size_t queue_capacity_for(int64_t rate);

// A new capacity (at a new rate), keeping the newest bytes that fit.
void ring_resize(byte_ring& r, size_t capacity);
// Appends, dropping the oldest bytes to make room (counted in dropped).
void ring_push(byte_ring& r, const uint8_t* bytes, size_t count);
// Moves up to max bytes, oldest first, into to; returns how many.
size_t ring_take(byte_ring& r, uint8_t* to, size_t max);

}  // namespace quenna
