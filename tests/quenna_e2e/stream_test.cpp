// What a client receives: the header, then the radio's samples in the unsigned
// format, the cap on a client that does not read, and many clients in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

const std::vector<uint8_t> HEADER = {0x52, 0x54, 0x4C, 0x30, 0, 0, 0, 1, 0, 0, 0, 5};

TEST(Stream, HeaderThenTheRadioBytesWithTheTopBitFlipped) {
  // Noise and a carrier reach every byte value, signed and unsigned alike.
  server s({{"VRADIO_SOURCE", "scene:noise:level=0.4;carrier:freq=100.2M,level=0.3"},
            {"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_SPEED", "4"},
            {"VRADIO_CAPTURE", ""}});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  // The header comes first, whole, before any sample.
  EXPECT_EQ(c.read_exact(12, patience(10s)), HEADER);
  // The listener and the client's socket are both close-on-exec.
  EXPECT_EQ(s.sockets_without_cloexec(), std::vector<std::string>{});
  EXPECT_GE(s.socket_count(), 2u);
  const size_t wanted = 1 << 20;
  const std::vector<uint8_t> samples = c.read_exact(wanted, patience(30s));
  ASSERT_EQ(samples.size(), wanted);
  c.close_now();

  // verify: the same bytes the radio delivered, in order, each with its top bit
  // flipped (signed -> unsigned offset 128).
  ASSERT_TRUE(wait_until([&] { return read_file(s.capture_path).size() >= wanted; }, 10s));
  const std::string delivered = read_file(s.capture_path);
  size_t mismatches = 0, first = wanted;
  for (size_t i = 0; i < wanted; ++i) {
    if (samples[i] != (static_cast<uint8_t>(delivered[i]) ^ 0x80)) {
      ++mismatches;
      first = std::min(first, i);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at " << first;
  // The values spread over both halves of the byte range.
  EXPECT_GT(std::count_if(samples.begin(), samples.end(), [](uint8_t b) { return b < 100; }), 1000);
  EXPECT_GT(std::count_if(samples.begin(), samples.end(), [](uint8_t b) { return b > 156; }), 1000);

  // The start-up settings without options reached the radio before the stream.
  const std::vector<std::string> calls = radio_calls(s.log());
  const std::vector<std::string> expected_start = {
      "hackrf_init() = 0",
      "hackrf_open() = 0",
      "hackrf_board_id_read() = 0",
      "hackrf_version_string_read(255) = 0",
      "hackrf_set_sample_rate(2048000) = 0",
      "hackrf_set_freq(100000000) = 0",
      "hackrf_set_lna_gain(24) = 0",
      "hackrf_set_vga_gain(24) = 0",
      "hackrf_set_amp_enable(1) = 0",
      "hackrf_start_rx() = 0",
  };
  ASSERT_GE(calls.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected_start.size()),
            expected_start);
  EXPECT_TRUE(s.wait_out("all threads dead..\n", patience(20s)));
  EXPECT_NE(s.out().find("Using HackRF HackRF One with firmware 2022.09.1\n"), std::string::npos);
  EXPECT_NE(s.err().find("Tuned to 100000000 Hz.\n"), std::string::npos);
}

// ll+ lines of the output, in order, as depths.
std::vector<int> growing_depths(const std::string& out) {
  std::vector<int> depths;
  size_t at = 0;
  while ((at = out.find("ll", at)) != std::string::npos) {
    if (out.compare(at, 9, "ll+, now ") == 0) depths.push_back(std::stoi(out.substr(at + 9)));
    if (out.compare(at, 9, "ll-, now ") == 0) depths.push_back(-std::stoi(out.substr(at + 9)));
    at += 2;
  }
  return depths;
}

TEST(Stream, AClientThatReadsNothingLosesTheOldestBlocksAndMemoryStaysBounded) {
  const long block = 65536;
  server s({{"VRADIO_BLOCK_BYTES", std::to_string(block)}, {"VRADIO_SPEED", "max"}});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  c.set_receive_buffer(4096);
  ASSERT_TRUE(s.wait_queue_full(0, patience(60s))) << s.out();
  const long rss_full = s.status_field("VmRSS");
  // Keep the radio delivering long enough to pass several times the queue's size.
  std::this_thread::sleep_for(patience(3s));
  const std::string out = s.out();
  const long rss_later = s.status_field("VmRSS");

  // verify: depths climb one by one to their top, never beyond. The sender
  // holds the rest of the batch it could not send (at least the chunk it is
  // sending), and those count towards the 503 chunks, so the top is 502 less
  // what it holds. (The kernel may take a little more now and then, letting
  // the sender finish its batch and take the queue, so the climb may start
  // again after the top, or have happened before.)
  const std::vector<int> depths = growing_depths(out);
  ASSERT_GE(depths.size(), 100u);
  const auto top_at = std::max_element(depths.begin(), depths.end());
  const int top = *top_at;
  EXPECT_LE(top, 501);
  EXPECT_GE(top, 100);
  const long climb = std::min<long>({300, top, top_at - depths.begin() + 1});
  const std::vector<int> tail(top_at + 1 - climb, top_at + 1);
  for (size_t i = 0; i < tail.size(); ++i)
    ASSERT_EQ(tail[i], top - static_cast<int>(climb) + 1 + static_cast<int>(i));
    // 503 chunks of 64 KiB is 32 MiB; anything kept beyond the cap would grow
    // by hundreds of MiB here (the radio delivers GB/s at full speed).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long allowance_kib = 400 * 1024;
#else
  const long allowance_kib = 100 * 1024;
#endif
  EXPECT_LT(rss_later, allowance_kib) << "after the cap: " << rss_full << " KiB";
  EXPECT_LT(rss_later - rss_full, 48 * 1024);

  // The client leaving ends the connection; the server listens again.
  c.close_now();
  EXPECT_TRUE(s.wait_out("all threads dead..\n", patience(30s))) << s.out();
  EXPECT_TRUE(s.wait_out("listening...\n", patience(10s), 2));

  // input: a second client that reads nothing either
  client second;
  ASSERT_TRUE(second.connect_to(s.port, patience(20s))) << s.err();
  second.set_receive_buffer(4096);
  ASSERT_TRUE(s.wait_out("client accepted!\n", patience(20s), 2)) << s.out();
  // The first depth report of the second connection.
  auto first_report = [&] {
    const std::string out = s.out();
    const size_t accepted = out.find("client accepted!\n", out.find("all threads dead..\n"));
    const size_t at = std::min(out.find("ll+, now ", accepted), out.find("ll-, now ", accepted));
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    return end == std::string::npos ? std::string() : out.substr(at, end + 1 - at);
  };
  ASSERT_TRUE(wait_until([&] { return !first_report().empty(); }, patience(30s))) << s.out();
  // verify: its depths start again from 0, so the first report is a climb to
  // 1, never a fall from the first connection's top.
  EXPECT_EQ(first_report(), "ll+, now 1\n");
}

TEST(Stream, ManyConnectionsInARowLeaveThreadsMemoryAndDescriptorsAsTheyWere) {
  const int connections = 1000;
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "max"}});
  // The next client waits in the listener's backlog until the previous
  // connection has ended, so the loop needs no waits of its own.
  auto connections_in_a_row = [&](int count) {
    for (int i = 0; i < count; ++i) {
      client c;
      ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
      ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER) << "connection " << i;
      // Some samples, so the server is sending when the client goes.
      ASSERT_EQ(c.read_exact(1000, patience(10s)).size(), 1000u);
    }
  };
  // A few first, so the allocator and the radio have settled.
  connections_in_a_row(20);
  ASSERT_TRUE(s.wait_out("listening...\n", patience(30s), 21)) << s.out();
  const long threads_before = s.status_field("Threads");
  [[maybe_unused]] const long rss_before = s.status_field("VmRSS");
  const size_t fds_before = s.open_descriptors();
  connections_in_a_row(connections - 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(s.wait_out("listening...\n", patience(30s), connections + 1));
  EXPECT_EQ(count_of(s.out(), "client accepted!\n"), static_cast<size_t>(connections));
  EXPECT_EQ(s.status_field("Threads"), threads_before);
  EXPECT_EQ(s.open_descriptors(), fds_before);
#if !defined(__SANITIZE_THREAD__)
  // TSan keeps shadow memory and bookkeeping for every thread that ever ran
  // (two per connection), so there the figure says nothing about the server;
  // the plain and ASan builds judge it. ASan's own allocator and per-thread
  // state move its figure by several MiB from run to run of the same server
  // (0.2 to 11 MiB over these 980 connections), so it gets more room.
#if defined(__SANITIZE_ADDRESS__)
  const long allowance_kib = 16 * 1024;
#else
  const long allowance_kib = 8 * 1024;
#endif
  EXPECT_LT(s.status_field("VmRSS") - rss_before, allowance_kib) << "KiB, from " << rss_before;
#endif
  EXPECT_TRUE(s.proc->running());
}

}  // namespace
}  // namespace quenna_e2e
