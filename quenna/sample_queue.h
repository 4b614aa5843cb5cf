// The capped FIFO of receive blocks between the radio's thread and the sender.
// Pure data handling: the caller holds queue_lock around every call that takes
// a chunk_queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenna {

// Beyond this many links behind the head the oldest chunk is dropped, so the
// queue never holds more than QUEUE_LIMIT + 3 (503) chunks.
constexpr int QUEUE_LIMIT = 500;

struct sample_chunk {
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;                 // bytes
  std::unique_ptr<sample_chunk> next;  // null at the tail
};

struct chunk_queue {
  std::unique_ptr<sample_chunk> head;  // the oldest chunk; null when empty
  int last_queue_depth = 0;            // the depth last reported
};

// A chunk holding a copy of the radio's block in the clients' format. The radio
// delivers signed bytes; clients of this protocol read unsigned bytes offset by
// 128, so the top bit of every byte is flipped while copying.
std::unique_ptr<sample_chunk> make_chunk(const uint8_t* buffer, size_t length);
void copy_flipping_top_bit(uint8_t* to, const uint8_t* from, size_t length);

// The bytes of a transfer that hold samples: valid_length, as the USB transfer
// may end early and leave stale bytes of an earlier one behind it; never more
// than buffer_length, and a negative count is none.
size_t transferred_bytes(int valid_length, int buffer_length);

// The depth message an append produced, if any.
struct depth_report {
  bool report = false;
  bool grew = false;  // "ll+" when true, "ll-" otherwise
  int depth = 0;
};
std::string depth_message(const depth_report& r);  // "ll+, now %d\n" or "ll-, now %d\n"

// Appends after the tail. The depth n is the number of links walked from the
// head to the tail (the chunks already queued, less one); at n = QUEUE_LIMIT + 2
// the oldest chunk goes first. An append to an empty queue reports nothing.
depth_report append_chunk(chunk_queue& q, std::unique_ptr<sample_chunk> chunk);

// Takes the whole queue at once, leaving it empty.
std::unique_ptr<sample_chunk> take_all(chunk_queue& q);

// Frees a list one link at a time (no recursion through the links).
void free_chunks(std::unique_ptr<sample_chunk> list);

size_t chunk_count(const sample_chunk* list);

}  // namespace quenna
