// The sample queue under a fuzzed sequence of appends (the radio's thread) and
// takes (the sender), checked against a plain model: the order of the blocks,
// their bytes, the cap and the depth reports.
//
// Input: one operation byte after another. The top two bits choose: append
// 1..64 blocks (the low bits; each block's length and first byte come from the
// bytes that follow), take the whole queue and send it, take it and drop it
// as a connection's clean-up does.
#include "quenna/sample_queue.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

using namespace quenna;

namespace {

// A block's bytes follow from its number and length, so a check needs no copy.
uint8_t block_byte(uint32_t number, uint64_t offset) {
  return static_cast<uint8_t>(number * 31u + offset);
}

struct model {
  std::deque<std::pair<uint32_t, uint64_t>> queued;  // number, length
  int last_depth = 0;
};

void check_taken(std::unique_ptr<sample_chunk> list, model& m) {
  for (const sample_chunk* c = list.get(); c; c = c->next.get()) {
    if (m.queued.empty()) __builtin_trap();
    const auto [number, length] = m.queued.front();
    m.queued.pop_front();
    if (c->length != length) __builtin_trap();
    // The radio's signed bytes reach the client with the top bit flipped.
    for (uint64_t i = 0; i < length; ++i) {
      if (c->data[i] != (block_byte(number, i) ^ 0x80)) __builtin_trap();
    }
  }
  if (!m.queued.empty()) __builtin_trap();
  free_chunks(std::move(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  chunk_queue q;
  model m;
  uint32_t next_number = 0;
  std::vector<uint8_t> block;
  while (input.remaining_bytes() > 0) {
    const uint8_t op = input.ConsumeIntegral<uint8_t>();
    switch (op >> 6) {
      case 0:
      case 1: {
        const int count = 1 + (op & 0x3F);
        const size_t length = input.ConsumeIntegralInRange<size_t>(0, 300);
        for (int k = 0; k < count; ++k) {
          const uint32_t number = next_number++;
          block.resize(length);
          for (size_t i = 0; i < length; ++i) block[i] = block_byte(number, i);
          const size_t before = chunk_count(q.head.get());
          const depth_report r = append_chunk(q, make_chunk(block.data(), length));
          // The depth is the links from head to tail before the append.
          const int depth = before == 0 ? 0 : static_cast<int>(before) - 1;
          if (depth == QUEUE_LIMIT + 2) m.queued.pop_front();
          m.queued.emplace_back(number, length);
          if (before == 0) {
            if (r.report) __builtin_trap();
          } else {
            if (r.report != (depth != m.last_depth)) __builtin_trap();
            if (r.report && (r.depth != depth || r.grew != (depth > m.last_depth)))
              __builtin_trap();
            if (r.report && depth_message(r).back() != '\n') __builtin_trap();
            m.last_depth = depth;
          }
          if (chunk_count(q.head.get()) > static_cast<size_t>(QUEUE_LIMIT + 3)) __builtin_trap();
          if (chunk_count(q.head.get()) != m.queued.size()) __builtin_trap();
        }
        break;
      }
      case 2:
        check_taken(take_all(q), m);
        if (q.head) __builtin_trap();
        break;
      default:
        free_chunks(take_all(q));
        m.queued.clear();
        break;
    }
  }
  // What is still queued when the connection ends is freed with the queue.
  return 0;
}
