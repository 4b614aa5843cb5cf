// The capped FIFO of receive blocks between the radio's thread and the sender,
// and the pool its chunks come from. Pure data handling: the caller holds
// queue_lock around every call that takes a chunk_queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenna {

// The depth (links behind the head) at which the oldest queued chunk gives
// way to the next block.
constexpr int QUEUE_LIMIT = 500;
// Chunks that exist for one client at most: queued, taken by the sender and
// not yet sent, being filled, or spare. At 256 KiB per block (the radio's
// transfer size) that is 125.75 MiB.
constexpr int CHUNK_LIMIT = QUEUE_LIMIT + 3;

struct sample_chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;                 // bytes data holds
  uint64_t length = 0;                 // bytes in use
  std::unique_ptr<sample_chunk> next;  // null at the tail
};

struct chunk_queue {
  std::unique_ptr<sample_chunk> head;  // the oldest chunk; null when empty
  sample_chunk* tail = nullptr;
  int queued = 0;                       // chunks from head to tail
  int taken = 0;                        // taken by the sender, not yet given back
  int chunks = 0;                       // all that exist, spare ones included
  std::unique_ptr<sample_chunk> spare;  // given back, ready for the next block
  bool oldest_dropped = false;          // the chunk being filled was the oldest queued
  int last_queue_depth = 0;             // the depth last reported
};

// Grows the chunk's data to hold at least length bytes (what it held is lost).
void reserve_chunk(sample_chunk& chunk, size_t length);
// The block in the clients' format, at the radio's rate: chunk's data (grown if
// it is too small) holds the converted block.
void fill_chunk(sample_chunk& chunk, const uint8_t* buffer, size_t length);
// A chunk of its own holding the converted block.
std::unique_ptr<sample_chunk> make_chunk(const uint8_t* buffer, size_t length);

// The depth message an append produced, if any.
struct depth_report {
  bool report = false;
  bool grew = false;  // "ll+" when true, "ll-" otherwise
  int depth = 0;
};
std::string depth_message(const depth_report& r);  // "ll+, now %d\n" or "ll-, now %d\n"

// A chunk to fill with the next block: a spare one; else a new one while fewer
// than CHUNK_LIMIT exist; else the oldest queued one, whose samples are lost;
// null when the sender holds all of them (then this block is lost).
std::unique_ptr<sample_chunk> acquire_chunk(chunk_queue& q);

// A chunk from acquire_chunk that was not filled after all goes back to the pool.
void put_back(chunk_queue& q, std::unique_ptr<sample_chunk> chunk);

// Appends after the tail. The depth n is the number of links from the head to
// the tail (the chunks already queued, less one), counting the oldest chunk
// that acquire_chunk took, if it took one. An append to an empty queue
// reports nothing.
depth_report append_chunk(chunk_queue& q, std::unique_ptr<sample_chunk> chunk);

// Takes the whole queue at once for the sender, leaving it empty.
std::unique_ptr<sample_chunk> take_all(chunk_queue& q);

// The sender hands chunks back (one, or the rest of a batch) for reuse.
void give_back(chunk_queue& q, std::unique_ptr<sample_chunk> list);

// The client has gone (and the sender with it): every chunk is freed.
void release_all(chunk_queue& q);

// Frees a list one link at a time (no recursion through the links).
void free_chunks(std::unique_ptr<sample_chunk> list);

size_t chunk_count(const sample_chunk* list);

}  // namespace quenna
