/*
 * Keeps the newest bytes of a stream in a circular buffer described by head and size. Pushing and
 * shrinking skip the oldest bytes and count them in dropped; taking does not count. A new ring
 * holds nothing until ring_resize gives it a capacity.
 */
#include "channel_queue.h"

#include <algorithm>
#include <cstring>

namespace quenna {

size_t queue_capacity_for(int64_t rate) {
  constexpr size_t FLOOR = 1 << 20;
  // Two bytes per I/Q pair for four seconds: 2,048,000 gives 16,384,000. A negative rate becomes 0
  // before the unsigned cast.
  const size_t four_seconds = static_cast<size_t>(rate > 0 ? rate : 0) * 2 * 4;
  return std::max(FLOOR, four_seconds);
}

void ring_resize(byte_ring& r, size_t capacity) {
  capacity &= ~size_t{1};
  if (capacity == r.capacity) return;
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  const size_t keep = std::min(r.size, capacity);
  const size_t skip = r.size - keep;
  r.dropped += skip;
  for (size_t i = 0; i < keep; ++i) data[i] = r.data[(r.head + skip + i) % r.capacity];
  r.data = std::move(data);
  r.capacity = capacity;
  r.head = 0;
  r.size = keep;
}

void ring_push(byte_ring& r, const uint8_t* bytes, size_t count) {
  if (r.capacity == 0) return;
  if (count > r.capacity) {
    // More than the whole ring: only its newest part can be kept.
    r.dropped += r.size + (count - r.capacity);
    bytes += count - r.capacity;
    count = r.capacity;
    r.head = 0;
    r.size = 0;
  }
  const size_t room = r.capacity - r.size;
  if (count > room) {
    const size_t drop = count - room;
    r.head = (r.head + drop) % r.capacity;
    r.size -= drop;
    r.dropped += drop;
  }
  // With capacity 8, head 2, size 4 and count 6, two bytes drop, head becomes 4 and writing starts
  // at 6: two bytes before the wrap, four after.
  size_t at = (r.head + r.size) % r.capacity;
  const size_t first = std::min(count, r.capacity - at);
  std::memcpy(r.data.get() + at, bytes, first);
  std::memcpy(r.data.get(), bytes + first, count - first);
  r.size += count;
}

size_t ring_take(byte_ring& r, uint8_t* to, size_t max) {
  const size_t n = std::min(max, r.size);
  const size_t first = std::min(n, r.capacity - r.head);
  std::memcpy(to, r.data.get() + r.head, first);
  std::memcpy(to + first, r.data.get(), n - first);
  // Capacity is 0 before the first resize, and modulo zero is undefined.
  r.head = r.capacity ? (r.head + n) % r.capacity : 0;
  r.size -= n;
  return n;
}

}  // namespace quenna
