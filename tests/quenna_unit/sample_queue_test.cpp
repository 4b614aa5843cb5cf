// The capped chunk queue: depth messages, the drop at 502, the cap of 503, and
// the conversion to the clients' unsigned format.
#include "quenna/sample_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quenna {
namespace {

// What the receive callback does with a one-byte block whose byte (after the
// flip) tells which append it was: a chunk from the pool, filled, appended.
// The report of the append; none if the block was lost.
depth_report push(chunk_queue& q, uint8_t n) {
  const uint8_t raw = n ^ 0x80;
  std::unique_ptr<sample_chunk> chunk = acquire_chunk(q);
  if (!chunk) return {};
  fill_chunk(*chunk, &raw, 1);
  return append_chunk(q, std::move(chunk));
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
    messages += depth_message(push(q, static_cast<uint8_t>(k)));
    if (k >= 3) expected += "ll+, now " + std::to_string(k - 2) + "\n";
    // The second append walks 0 links, the same as last_queue_depth's 0: no message.
  }
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(chunk_count(q.head.get()), 503u);
  EXPECT_EQ(q.last_queue_depth, 501);
  // Append 504 walks 502 links: its message is the last, and the oldest goes.
  EXPECT_EQ(depth_message(push(q, 504 & 0xFF)), "ll+, now 502\n");
  EXPECT_EQ(chunk_count(q.head.get()), 503u);
  EXPECT_EQ(q.head->data[0], 2);
  // From now on every append drops one and reports nothing.
  for (int k = 505; k < 1505; ++k) {
    EXPECT_EQ(depth_message(push(q, static_cast<uint8_t>(k))), "");
    ASSERT_EQ(chunk_count(q.head.get()), 503u);
  }
  // verify: the 503 newest remain, oldest first (1002..1504)
  const std::vector<uint8_t> bytes = first_bytes(q.head.get());
  ASSERT_EQ(bytes.size(), 503u);
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(1002 + i));
  release_all(q);
  EXPECT_EQ(q.head, nullptr);
}

TEST(SampleQueue, ShrinkingDepthIsReportedWithLlMinus) {
  chunk_queue q;
  for (int k = 0; k < 5; ++k) push(q, 0);  // depth 3 reported last
  ASSERT_EQ(q.last_queue_depth, 3);
  // The sender takes everything; the next appends start from an empty queue.
  give_back(q, take_all(q));
  EXPECT_EQ(depth_message(push(q, 0)), "");  // empty queue: no report
  EXPECT_EQ(depth_message(push(q, 0)), "ll-, now 0\n");
  EXPECT_EQ(depth_message(push(q, 0)), "ll+, now 1\n");
  EXPECT_EQ(depth_message(push(q, 0)), "ll+, now 2\n");
  release_all(q);
}

TEST(SampleQueue, TakeAllKeepsArrivalOrderAndEmptiesTheQueue) {
  chunk_queue q;
  for (uint8_t k = 1; k <= 4; ++k) push(q, k);
  std::unique_ptr<sample_chunk> batch = take_all(q);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(first_bytes(batch.get()), (std::vector<uint8_t>{1, 2, 3, 4}));
  // New appends form the next batch.
  push(q, 5);
  EXPECT_EQ(first_bytes(q.head.get()), (std::vector<uint8_t>{5}));
  give_back(q, std::move(batch));
  release_all(q);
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

// The cap counts the sender's batch: with `held` chunks taken and not yet
// sent, the queue holds CHUNK_LIMIT - held and reports depths up to
// CHUNK_LIMIT - held - 1.
struct held_case {
  int held;       // input: chunks the sender has taken and holds
  int queued;     // verify: the queue's size once full
  int top_depth;  // verify: the last depth reported
  bool lost;      // verify: a further block finds no chunk at all
};

TEST(ChunkPool, TheSendersBatchCountsTowardsTheCap) {
  const held_case cases[] = {
      {0, 503, 502, false}, {1, 502, 501, false}, {100, 403, 402, false},
      {501, 2, 1, false},   {503, 0, 0, true},
  };
  for (const held_case& c : cases) {
    SCOPED_TRACE(c.held);
    chunk_queue q;
    for (int k = 0; k < c.held; ++k) push(q, 0);
    std::unique_ptr<sample_chunk> batch = take_all(q);
    ASSERT_EQ(chunk_count(batch.get()), static_cast<size_t>(c.held));
    int top = 0;
    for (int k = 0; k < 2000; ++k) {
      const depth_report r = push(q, static_cast<uint8_t>(k));
      if (r.report) top = r.depth;
      ASSERT_LE(q.chunks, CHUNK_LIMIT);
    }
    EXPECT_EQ(q.queued, c.queued);
    EXPECT_EQ(static_cast<int>(chunk_count(q.head.get())), c.queued);
    EXPECT_EQ(q.taken, c.held);
    EXPECT_EQ(top, c.top_depth);
    if (c.queued > 0) {
      // verify: the newest blocks remain (appends 2000 - queued .. 1999)
      EXPECT_EQ(q.head->data[0], static_cast<uint8_t>(2000 - c.queued));
    }
    // (Last: a chunk acquired here leaves the queue.)
    EXPECT_EQ(acquire_chunk(q) == nullptr, c.lost);
    give_back(q, std::move(batch));
    release_all(q);
  }
}

TEST(ChunkPool, ASenderThatKeepsUpReusesTheSameFewChunks) {
  chunk_queue q;
  std::vector<const sample_chunk*> seen;
  for (int k = 0; k < 10000; ++k) {
    push(q, static_cast<uint8_t>(k));
    if (k % 3 == 2) {
      // the sender takes a batch of three and gives each back once sent
      std::unique_ptr<sample_chunk> batch = take_all(q);
      ASSERT_EQ(chunk_count(batch.get()), 3u);
      for (const sample_chunk* c = batch.get(); c; c = c->next.get())
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
      give_back(q, std::move(batch));
    }
  }
  // verify: three chunks ever existed, and the queue never reported a depth
  EXPECT_EQ(q.chunks, 3);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(q.taken, 0);
  release_all(q);
  EXPECT_EQ(q.chunks, 0);
  EXPECT_EQ(q.spare, nullptr);
}

TEST(ChunkPool, AChunkGrowsOnlyForALargerBlock) {
  sample_chunk c;
  const std::vector<uint8_t> big(1000, 0x01), small(10, 0x02);
  fill_chunk(c, big.data(), big.size());
  const uint8_t* buffer = c.data.get();
  fill_chunk(c, small.data(), small.size());
  // verify: the same buffer, its capacity kept, the length the small block's
  EXPECT_EQ(c.data.get(), buffer);
  EXPECT_EQ(c.capacity, 1000u);
  EXPECT_EQ(c.length, 10u);
  EXPECT_EQ(c.data[0], 0x82);
  fill_chunk(c, big.data(), 0);
  EXPECT_EQ(c.length, 0u);
}

}  // namespace
}  // namespace quenna

namespace quenna {
namespace {

TEST(ChunkPool, AChunkThatWasNotFilledGoesBackToThePool) {
  chunk_queue q;
  for (int k = 0; k < CHUNK_LIMIT; ++k) push(q, static_cast<uint8_t>(k));
  ASSERT_EQ(q.chunks, CHUNK_LIMIT);
  // input: the cap is reached, so the next chunk is the oldest queued one; the
  // block then makes no output (a rate conversion that completes no sample)
  std::unique_ptr<sample_chunk> chunk = acquire_chunk(q);
  ASSERT_NE(chunk, nullptr);
  put_back(q, std::move(chunk));
  // verify: no chunk was made or lost; the next block reuses the spare one,
  // and its depth is that of the queue as it is (501 links, as before: no
  // report), not one with a dropped chunk counted
  EXPECT_EQ(q.chunks, CHUNK_LIMIT);
  EXPECT_EQ(q.queued, CHUNK_LIMIT - 1);
  EXPECT_EQ(depth_message(push(q, 0)), "");
  EXPECT_EQ(q.spare, nullptr);
  EXPECT_EQ(q.chunks, CHUNK_LIMIT);
  // The one after that drops the oldest again and counts it.
  EXPECT_EQ(depth_message(push(q, 0)), "ll+, now 502\n");
  release_all(q);
}

}  // namespace
}  // namespace quenna
