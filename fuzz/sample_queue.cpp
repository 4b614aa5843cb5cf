// The sample queue and its pool under a fuzzed sequence of appends (the
// radio's thread), takes and give-backs (the sender) and clean-ups, checked
// against a plain model: the order of the blocks, their bytes, the cap on the
// chunks one client holds and the depth reports.
//
// Input: one operation byte after another. The top two bits choose: append
// 1..64 blocks (the low bits; each block's length and first byte come from the
// bytes that follow), give back the batch the sender holds and take the whole
// queue as its next one, or end the connection (give back, free everything).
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
  size_t held = 0;                                   // the sender's batch
  size_t chunks = 0;                                 // all that exist
  int last_depth = 0;
};

void check_taken(const sample_chunk* list, model& m) {
  for (const sample_chunk* c = list; c; c = c->next.get()) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  chunk_queue q;
  model m;
  std::unique_ptr<sample_chunk> batch;  // taken by the sender, not yet given back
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
          // The model's pool: a spare chunk, a new one below the cap, the
          // oldest queued one, or none (the block is lost).
          const size_t spare = m.chunks - m.queued.size() - m.held;
          bool dropped = false;
          if (spare == 0 && m.chunks < static_cast<size_t>(CHUNK_LIMIT)) {
            ++m.chunks;
          } else if (spare == 0) {
            if (m.queued.empty()) {
              if (acquire_chunk(q)) __builtin_trap();
              continue;
            }
            m.queued.pop_front();
            dropped = true;
          }
          std::unique_ptr<sample_chunk> chunk = acquire_chunk(q);
          if (!chunk) __builtin_trap();
          const size_t before = m.queued.size();
          fill_chunk(*chunk, block.data(), length);
          const depth_report r = append_chunk(q, std::move(chunk));
          m.queued.emplace_back(number, length);
          if (before == 0) {
            if (r.report) __builtin_trap();
          } else {
            // The links from head to tail before the append, the dropped
            // oldest chunk counted.
            const int depth = static_cast<int>(before) - 1 + (dropped ? 1 : 0);
            if (r.report != (depth != m.last_depth)) __builtin_trap();
            if (r.report && (r.depth != depth || r.grew != (depth > m.last_depth)))
              __builtin_trap();
            if (r.report && depth_message(r).back() != '\n') __builtin_trap();
            m.last_depth = depth;
          }
          if (q.chunks > CHUNK_LIMIT || static_cast<size_t>(q.chunks) != m.chunks) __builtin_trap();
          if (chunk_count(q.head.get()) != m.queued.size()) __builtin_trap();
          if (chunk_count(q.head.get()) + chunk_count(batch.get()) + chunk_count(q.spare.get()) !=
              m.chunks)
            __builtin_trap();
        }
        break;
      }
      case 2:
        give_back(q, std::move(batch));
        m.held = 0;
        batch = take_all(q);
        m.held = chunk_count(batch.get());
        check_taken(batch.get(), m);
        if (q.head || q.taken != static_cast<int>(m.held)) __builtin_trap();
        break;
      default:
        give_back(q, std::move(batch));
        release_all(q);
        if (q.head || q.spare || q.chunks != 0) __builtin_trap();
        m = model{};
        break;
    }
  }
  give_back(q, std::move(batch));
  release_all(q);
  return 0;
}
