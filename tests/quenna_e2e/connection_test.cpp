// How connections end: the client leaving, the radio falling silent, Ctrl+C.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

const std::string DEVICE_LINES =
    "Use the device argument 'quenna=127.0.0.1:%d' in Tavrin (gr-tavrin) source\n"
    "to receive samples in GRC and control quenna parameters (frequency, gain, ...).\n";

std::string device_lines(int port) {
  std::string text = DEVICE_LINES;
  text.replace(text.find("%d"), 2, std::to_string(port));
  return text;
}

// Position of each text in turn, searching on from the previous one; npos once one is missing.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

TEST(Connections, AClientLeavingWhileSamplesFlowEndsItAndTheNextIsServed) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "4"}});
  {
    client first;
    ASSERT_TRUE(first.connect_to(s.port, patience(20s))) << s.err();
    ASSERT_EQ(first.read_exact(12 + 50000, patience(20s)).size(), 12u + 50000u);
  }  // closed with samples still on their way: the server's next send fails
  ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s))) << s.out() << s.err();
  client second;
  ASSERT_TRUE(second.connect_to(s.port, patience(20s)));
  // The reopened radio streams again for the second client.
  EXPECT_EQ(second.read_exact(12 + 50000, patience(20s)).size(), 12u + 50000u);
  ASSERT_TRUE(s.wait_out("client accepted!\n", patience(10s), 2));

  const std::string out = s.out();
  const std::string err = s.err();
  // verify: the client's reset reaches the server as a failed send (worker)
  // or a failed receive (command reader), whichever thread comes first; that
  // one resets the radio, and the other ends on the flag or on its own error.
  const bool worker_failed = err.find("worker socket error: ") != std::string::npos;
  const bool reader_failed = err.find("comm recv socket error: ") != std::string::npos;
  EXPECT_TRUE(worker_failed || reader_failed) << err;
  EXPECT_TRUE(in_order(err, {"socket error: ", "Signal caught, exiting!\n"})) << err;
  if (!reader_failed) {
    EXPECT_NE(out.find("do exit\n"), std::string::npos) << out;
  }
  EXPECT_EQ(count_of(err, "Signal caught, exiting!\n"),
            static_cast<size_t>(worker_failed) + static_cast<size_t>(reader_failed))
      << err;
  EXPECT_TRUE(in_order(
      out, {"listening...\n" + device_lines(s.port), "client accepted!\n", "all threads dead..\n",
            "listening...\n" + device_lines(s.port), "client accepted!\n"}))
      << out;
  // stop, close, reopen: the radio is opened again after the first connection.
  const std::vector<std::string> calls = radio_calls(s.log());
  EXPECT_TRUE(in_order(
      [&] {
        std::string all;
        for (const auto& c : calls) all += c + "\n";
        return all;
      }(),
      {"hackrf_start_rx() = 0\n", "hackrf_stop_rx() = 0\n", "hackrf_close() = 0\n",
       "hackrf_init() = 0\n", "hackrf_open() = 0\n", "hackrf_start_rx() = 0\n"}));
}

TEST(Connections, WhenTheStreamStopsByItselfTheFiveSecondWatchdogEndsTheConnection) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_STOP_AFTER", "8"}});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  ASSERT_TRUE(
      wait_until([&] { return !calls_named(s.log(), "hackrf_start_rx").empty(); }, patience(10s)));
  // The radio delivers 8 blocks (8 x 4 ms at 2.048 MS/s) and falls silent.
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.wait_out("worker cond timeout\n", patience(30s))) << s.out();
  const auto waited = std::chrono::steady_clock::now() - silent_from;
  // verify: not before the 5-second wait has run out (less the stream's own 32 ms)
  EXPECT_GE(waited, 4800ms);
  // The command reader notices at its next 1-second timeout and resets too.
  ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(20s))) << s.out();
  // The listener says so once it listens again, a moment after the clean-up.
  ASSERT_TRUE(s.wait_out("listening...\n", patience(20s), 2)) << s.out();
  const std::string out = s.out();
  EXPECT_TRUE(in_order(out, {"client accepted!\n", "worker cond timeout\n", "comm recv bye\n",
                             "all threads dead..\n", "listening...\n"}))
      << out;
  EXPECT_EQ(count_of(s.err(), "Signal caught, exiting!\n"), 2u) << s.err();
  // The client's socket is closed by the server.
  EXPECT_TRUE(c.read_exact(1 << 20, patience(10s)).size() < (1u << 20));
}

TEST(Connections, CtrlCEndsOnlyTheConnectionThenWhileIdleTheProgram) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12 + 16384, patience(20s)).size(), 12u + 16384u);
  s.proc->interrupt();
  ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s))) << s.out() << s.err();
  ASSERT_TRUE(s.wait_out("listening...\n", patience(10s), 2));
  const std::string out = s.out();
  const std::string err = s.err();
  // verify: the reader ends at its 1-second timeout with a reset of its own.
  // The worker is woken by the first reset and ends without a word, or, when
  // it was sending at that moment, after that send ("do_exit") or at the
  // 1-second timeout of a full socket (with a reset).
  EXPECT_TRUE(in_order(out, {"client accepted!\n", "comm recv bye\n", "all threads dead.."}))
      << out;
  EXPECT_EQ(out.find("worker cond timeout\n"), std::string::npos) << out;
  const size_t resets = count_of(err, "Signal caught, exiting!\n");
  EXPECT_EQ(resets, 2u + count_of(out, "worker socket bye\n")) << err;
  EXPECT_TRUE(s.proc->running());
  EXPECT_EQ(out.find("bye!"), std::string::npos);

  // Idle now: Ctrl+C ends the program within a second or so.
  s.proc->interrupt();
  ASSERT_TRUE(s.proc->wait_for(patience(10s)));
  EXPECT_EQ(s.proc->exit_code(), 0);
  EXPECT_EQ(count_of(s.err(), "Signal caught, exiting!\n"), resets + 1);
  const std::string final_out = s.out();
  EXPECT_EQ(final_out.substr(final_out.size() - 5), "bye!\n");
}

}  // namespace
}  // namespace quenna_e2e

namespace quenna_e2e {
namespace {

TEST(Connections, CommandsDuringAResetReachOnlyAnOpenRadioAndResetsNeverInterleave) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "4"}});
  const std::string vga_message = "set tuner vga gain 10\n";
  const int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    client c;
    ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
    ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
    // input: a client that keeps sending commands while Ctrl+C resets the radio
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop) {
        c.send_bytes({0xB1, 0x00, 0x00, 0x00, 0x0A});
        std::this_thread::sleep_for(500us);
      }
    });
    const size_t before = count_of(s.out(), vga_message);
    const bool flowing = s.wait_out(vga_message, patience(20s), before + 20);
    s.proc->interrupt();
    // The connection can only end once the handler's reset has set the flag,
    // so each interrupt ends exactly its own connection.
    const bool ended = s.wait_out("all threads dead..\n", patience(30s), round);
    stop = true;
    sender.join();
    ASSERT_TRUE(flowing) << s.out();
    ASSERT_TRUE(ended) << s.out() << s.err();
  }
  ASSERT_TRUE(s.wait_out("listening...\n", patience(10s), rounds + 1));
  EXPECT_TRUE(s.proc->running());

  // verify: each reset is one unbroken stop, close, init, open; no call ever
  // met a closed or missing handle (-1000, -2).
  const std::vector<std::string> calls = radio_calls(s.log());
  size_t resets = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].ends_with(" = -1000") || calls[i].ends_with(" = -2")) << calls[i];
    if (calls[i].rfind("hackrf_stop_rx(", 0) != 0) continue;
    ++resets;
    ASSERT_LT(i + 3, calls.size());
    EXPECT_EQ(calls[i + 1], "hackrf_close() = 0");
    EXPECT_EQ(calls[i + 2], "hackrf_init() = 0");
    EXPECT_EQ(calls[i + 3], "hackrf_open() = 0");
  }
  EXPECT_EQ(resets, count_of(s.err(), "Signal caught, exiting!\n")) << s.err();
  EXPECT_GE(resets, static_cast<size_t>(rounds));
  EXPECT_GE(calls_named(s.log(), "hackrf_set_vga_gain").size(), 20u * rounds);
}

}  // namespace
}  // namespace quenna_e2e
