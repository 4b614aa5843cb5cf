// The capped chunk queue: depth messages, the drop at 502, the cap of 503, and
// the conversion to the clients' unsigned format.
#include "quenna/sample_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenna {
namespace {

// A one-byte chunk whose byte (after the flip) tells which append it was.
std::unique_ptr<sample_chunk> numbered(uint8_t n) {
  const uint8_t raw = n ^ 0x80;
  return make_chunk(&raw, 1);
}

std::vector<uint8_t> first_bytes(const sample_chunk* list) {
  std::vector<uint8_t> out;
  for (; list; list = list->next.get()) out.push_back(list->data[0]);
  return out;
}

TEST(SampleQueue, DepthMessagesClimbTo502ThenTheOldestIsDropped) {
  chunk_queue q;
  std::string messages;
  std::string expected;
  // Appends 1..503 fill the queue; append k (k >= 2) walks k - 2 links.
  for (int k = 1; k <= 503; ++k) {
    messages += depth_message(append_chunk(q, numbered(static_cast<uint8_t>(k))));
    if (k >= 3) expected += "ll+, now " + std::to_string(k - 2) + "\n";
    // The second append walks 0 links, the same as last_queue_depth's 0: no message.
  }
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(chunk_count(q.head.get()), 503u);
  EXPECT_EQ(q.last_queue_depth, 501);
  // Append 504 walks 502 links: its message is the last, and the oldest goes.
  EXPECT_EQ(depth_message(append_chunk(q, numbered(504 & 0xFF))), "ll+, now 502\n");
  EXPECT_EQ(chunk_count(q.head.get()), 503u);
  EXPECT_EQ(q.head->data[0], 2);
  // From now on every append drops one and reports nothing.
  for (int k = 505; k < 1505; ++k) {
    EXPECT_EQ(depth_message(append_chunk(q, numbered(static_cast<uint8_t>(k)))), "");
    ASSERT_EQ(chunk_count(q.head.get()), 503u);
  }
  // verify: the 503 newest remain, oldest first (1002..1504)
  const std::vector<uint8_t> bytes = first_bytes(q.head.get());
  ASSERT_EQ(bytes.size(), 503u);
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(1002 + i));
  free_chunks(take_all(q));
  EXPECT_EQ(q.head, nullptr);
}

TEST(SampleQueue, ShrinkingDepthIsReportedWithLlMinus) {
  chunk_queue q;
  for (int k = 0; k < 5; ++k) append_chunk(q, numbered(0));  // depth 3 reported last
  ASSERT_EQ(q.last_queue_depth, 3);
  // The sender takes everything; the next appends start from an empty queue.
  free_chunks(take_all(q));
  EXPECT_EQ(depth_message(append_chunk(q, numbered(0))), "");  // empty queue: no report
  EXPECT_EQ(depth_message(append_chunk(q, numbered(0))), "ll-, now 0\n");
  EXPECT_EQ(depth_message(append_chunk(q, numbered(0))), "ll+, now 1\n");
  EXPECT_EQ(depth_message(append_chunk(q, numbered(0))), "ll+, now 2\n");
  free_chunks(take_all(q));
}

TEST(SampleQueue, TakeAllKeepsArrivalOrderAndEmptiesTheQueue) {
  chunk_queue q;
  for (uint8_t k = 1; k <= 4; ++k) append_chunk(q, numbered(k));
  std::unique_ptr<sample_chunk> batch = take_all(q);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(first_bytes(batch.get()), (std::vector<uint8_t>{1, 2, 3, 4}));
  // New appends form the next batch.
  append_chunk(q, numbered(5));
  EXPECT_EQ(first_bytes(q.head.get()), (std::vector<uint8_t>{5}));
  free_chunks(std::move(batch));
  free_chunks(take_all(q));
}

TEST(SampleChunk, CopyFlipsTheTopBitOfEveryByte) {
  // Signed radio bytes -> unsigned offset-128 bytes: -128 -> 0, -1 -> 127, 0 -> 128, 127 -> 255.
  std::vector<uint8_t> in(37);  // not a multiple of 8: the tail is converted too
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 0x7C);
  const std::unique_ptr<sample_chunk> c = make_chunk(in.data(), in.size());
  ASSERT_EQ(c->length, in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const int as_signed = static_cast<int8_t>(in[i]);
    EXPECT_EQ(c->data[i], as_signed + 128) << "at " << i;
  }
  const uint8_t edges[] = {0x80, 0xFF, 0x00, 0x7F};
  const std::unique_ptr<sample_chunk> e = make_chunk(edges, 4);
  EXPECT_EQ(std::vector<uint8_t>(e->data.get(), e->data.get() + 4),
            (std::vector<uint8_t>{0, 127, 128, 255}));
  EXPECT_EQ(make_chunk(edges, 0)->length, 0u);
}

}  // namespace
}  // namespace quenna

namespace quenna {
namespace {

TEST(SampleChunk, OnlyTheValidBytesOfATransferCount) {
  struct row {
    int valid_length, buffer_length;
    size_t bytes;
  };
  const row rows[] = {
      // input: valid  buffer    verify: bytes taken
      {262144, 262144, 262144},  // a full transfer
      {1000, 262144, 1000},      // a short one: the stale rest stays behind
      {0, 262144, 0},            // an empty one
      {-1, 262144, 0},           // a negative count is none
      {300000, 262144, 262144},  // never beyond the buffer
      {100, 0, 0},
      {100, -5, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(transferred_bytes(r.valid_length, r.buffer_length), r.bytes)
        << r.valid_length << " of " << r.buffer_length;
  }
}

}  // namespace
}  // namespace quenna
