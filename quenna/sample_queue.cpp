/*
 * Moves a limited set of sample buffers round a loop so that they are reused. acquire_chunk hands
 * one out, append_chunk queues it once filled, take_all passes the whole list on, and give_back
 * returns its links to the spare list; put_back is the short way back for an unfilled one. Owning
 * pointers link both lists, while tail only points into the queue.
 */
#include "sample_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "dsp/iq_bytes.h"

namespace quenna {

void reserve_chunk(sample_chunk& chunk, size_t length) {
  if (chunk.capacity >= length) return;
  // No zero-filling: every byte used is written by whoever fills it.
  chunk.data = std::make_unique_for_overwrite<uint8_t[]>(length);
  // Set after the allocation, so if that throws, data and capacity still match.
  chunk.capacity = length;
}

void fill_chunk(sample_chunk& chunk, const uint8_t* buffer, size_t length) {
  reserve_chunk(chunk, length);
  chunk.length = length;
  dsp::flip_top_bit(chunk.data.get(), buffer, length, dsp::cache_use::bypass);
}

std::unique_ptr<sample_chunk> make_chunk(const uint8_t* buffer, size_t length) {
  auto chunk = std::make_unique<sample_chunk>();
  fill_chunk(*chunk, buffer, length);
  return chunk;
}

std::string depth_message(const depth_report& r) {
  if (!r.report) return {};
  char text[32];
  std::snprintf(text, sizeof text, "ll%c, now %d\n", r.grew ? '+' : '-', r.depth);
  return text;
}

std::unique_ptr<sample_chunk> acquire_chunk(chunk_queue& q) {
  std::unique_ptr<sample_chunk> chunk;
  if (q.spare) {
    chunk = std::move(q.spare);
    q.spare = std::move(chunk->next);
  } else if (q.chunks < CHUNK_LIMIT) {
    chunk = std::make_unique<sample_chunk>();
    ++q.chunks;
  } else if (q.head) {
    chunk = std::move(q.head);
    q.head = std::move(chunk->next);
    if (!q.head) q.tail = nullptr;
    --q.queued;
    q.oldest_dropped = true;
  }
  return chunk;
}

void put_back(chunk_queue& q, std::unique_ptr<sample_chunk> chunk) {
  q.oldest_dropped = false;
  chunk->next = std::move(q.spare);
  q.spare = std::move(chunk);
}

depth_report append_chunk(chunk_queue& q, std::unique_ptr<sample_chunk> chunk) {
  const bool dropped = std::exchange(q.oldest_dropped, false);
  chunk->next.reset();
  sample_chunk* added = chunk.get();
  if (!q.head) {
    q.head = std::move(chunk);
    q.tail = added;
    q.queued = 1;
    return {};
  }
  // Depth before this append, with a dropped chunk added back: 3 queued less 1 dropped gives 2 - 1
  // + 1 = 2, so a drop alone reports no change.
  const int n = q.queued - 1 + (dropped ? 1 : 0);
  q.tail->next = std::move(chunk);
  q.tail = added;
  ++q.queued;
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
  q.taken += q.queued;
  q.queued = 0;
  // The list leaves with the caller, so tail would point at a chunk the queue no longer owns.
  q.tail = nullptr;
  return std::move(q.head);
}

void give_back(chunk_queue& q, std::unique_ptr<sample_chunk> list) {
  while (list) {
    // Detached first: overwriting list->next would otherwise free the rest of the batch.
    std::unique_ptr<sample_chunk> rest = std::move(list->next);
    list->next = std::move(q.spare);
    q.spare = std::move(list);
    --q.taken;
    list = std::move(rest);
  }
}

void release_all(chunk_queue& q) {
  // Both lists are emptied before the reset below, whose assignment would destroy a long list
  // recursively.
  free_chunks(std::move(q.head));
  free_chunks(std::move(q.spare));
  q = chunk_queue{};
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
