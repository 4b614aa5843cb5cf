#include "sample_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quenna {

void copy_flipping_top_bit(uint8_t* to, const uint8_t* from, size_t length) {
  constexpr uint64_t TOP_BITS = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, from + i, 8);
    word ^= TOP_BITS;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < length; ++i) to[i] = from[i] ^ 0x80;
}

std::unique_ptr<sample_chunk> make_chunk(const uint8_t* buffer, size_t length) {
  auto chunk = std::make_unique<sample_chunk>();
  // No zero-filling: every byte is written by the copy.
  chunk->data = std::make_unique_for_overwrite<uint8_t[]>(length);
  chunk->length = length;
  copy_flipping_top_bit(chunk->data.get(), buffer, length);
  return chunk;
}

size_t transferred_bytes(int valid_length, int buffer_length) {
  if (valid_length <= 0 || buffer_length <= 0) return 0;
  return static_cast<size_t>(std::min(valid_length, buffer_length));
}

std::string depth_message(const depth_report& r) {
  if (!r.report) return {};
  char text[32];
  std::snprintf(text, sizeof text, "ll%c, now %d\n", r.grew ? '+' : '-', r.depth);
  return text;
}

depth_report append_chunk(chunk_queue& q, std::unique_ptr<sample_chunk> chunk) {
  if (!q.head) {
    q.head = std::move(chunk);
    return {};
  }
  int n = 0;
  sample_chunk* tail = q.head.get();
  while (tail->next) {
    tail = tail->next.get();
    ++n;
  }
  if (QUEUE_LIMIT != 0 && n == QUEUE_LIMIT + 2) {
    std::unique_ptr<sample_chunk> oldest = std::move(q.head);
    q.head = std::move(oldest->next);
  }
  tail->next = std::move(chunk);
  depth_report r;
  if (n != q.last_queue_depth) {
    r.report = true;
    r.grew = n > q.last_queue_depth;
    r.depth = n;
  }
  q.last_queue_depth = n;
  return r;
}

std::unique_ptr<sample_chunk> take_all(chunk_queue& q) {
  return std::move(q.head);
}

void free_chunks(std::unique_ptr<sample_chunk> list) {
  while (list) list = std::move(list->next);
}

size_t chunk_count(const sample_chunk* list) {
  size_t n = 0;
  for (; list; list = list->next.get()) ++n;
  return n;
}

}  // namespace quenna
