// How the program ends: SIGTERM and SIGHUP as cleanly as Ctrl+C while idle,
// interrupts that come in pairs, and a client that arrives at the last moment.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// Every radio the server opened it also closed, the last call of all being a
// close: nothing is left open at exit and nothing opened after the close.
void expect_radio_closed(const server& s) {
  const std::vector<std::string> calls = radio_calls(s.log());
  EXPECT_EQ(calls_named(calls, "hackrf_close").size(), calls_named(calls, "hackrf_open").size());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "hackrf_close() = 0");
}

void expect_clean_end(server& s) {
  EXPECT_EQ(s.proc->term_signal(), 0);
  EXPECT_EQ(s.proc->exit_code(), 0) << s.err();
  const std::string out = s.out();
  EXPECT_EQ(count_of(out, "bye!\n"), 1u) << out;
  EXPECT_TRUE(out.ends_with("bye!\n")) << out;
  expect_radio_closed(s);
}

enum class client_kind { none, reading, not_reading };

struct stop_case {
  const char* name;
  int signal;
  client_kind client;
};

const stop_case stop_cases[] = {
    {"TermWhileIdle", SIGTERM, client_kind::none},
    {"TermWithAReadingClient", SIGTERM, client_kind::reading},
    {"TermWithAClientThatReadsNothing", SIGTERM, client_kind::not_reading},
    {"HangupWhileIdle", SIGHUP, client_kind::none},
    {"HangupWithAReadingClient", SIGHUP, client_kind::reading},
};

class StopSignals : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopSignals, EndTheProgramCleanlyWithOrWithoutAClient) {
  const stop_case& c = GetParam();
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "4"}});
  client cl;
  std::atomic<bool> stop{false};
  std::thread reader;
  if (c.client != client_kind::none) {
    ASSERT_TRUE(cl.connect_to(s.port, patience(20s))) << s.err();
    if (c.client == client_kind::not_reading) cl.set_receive_buffer(4096);
    ASSERT_EQ(cl.read_exact(12 + 16384, patience(20s)).size(), 12u + 16384u);
    if (c.client == client_kind::reading) {
      reader = std::thread([&] {
        while (!stop) cl.read_exact(1 << 16, 50ms);
      });
    } else {
      ASSERT_TRUE(s.wait_out("ll+, now 10\n", patience(20s))) << s.out();
    }
  }
  // input: the signal, once
  ::kill(s.proc->pid(), c.signal);
  const bool ended = s.proc->wait_for(patience(15s));
  stop = true;
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(ended) << s.out() << s.err();
  // verify: the status, the last line and the radio as after Ctrl+C while idle;
  // a client's connection has ended first, and it sees its socket closed.
  expect_clean_end(s);
  if (c.client != client_kind::none) {
    EXPECT_NE(s.out().find("all threads dead..\n"), std::string::npos);
    EXPECT_LT(cl.read_exact(64 << 20, patience(10s)).size(), 64u << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignals, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the test's own thread, and so every process and thread it starts, on
// one core; undone when it goes.
struct one_core {
  one_core() {
    sched_getaffinity(0, sizeof before, &before);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &before)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      break;
    }
  }
  ~one_core() { sched_setaffinity(0, sizeof before, &before); }
  cpu_set_t before;
};

TEST(Interrupts, TwoAFewMillisecondsApartEndTheIdleServerCleanlyEveryTime) {
  const one_core pinned;
  // A busy thread on the same core, so the server's threads are preempted at
  // awkward moments as on a loaded machine.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) {
    }
  });
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    const auto gap = std::chrono::milliseconds(round % 6);  // 0 to 5 ms
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << gap.count() << " ms apart");
    server s({{"VRADIO_BLOCK_BYTES", "16384"}});
    // input: two interrupts, as `timeout -s INT` sends one to the program and
    // one to its process group
    s.proc->interrupt();
    std::this_thread::sleep_for(gap);
    s.proc->interrupt();
    ASSERT_TRUE(s.proc->wait_for(patience(15s))) << s.out() << s.err();
    // verify: never the default action (status 130); one shutdown, radio closed.
    expect_clean_end(s);
    const size_t caught = count_of(s.err(), "Signal caught, exiting!\n");
    EXPECT_GE(caught, 1u);
    EXPECT_LE(caught, 2u);
  }
  stop = true;
  load.join();
}

TEST(Interrupts, ASecondOneDuringAConnectionsEndNeverKillsTheServer) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "4"}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    client c;
    ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
    ASSERT_EQ(c.read_exact(12 + 16384, patience(20s)).size(), 12u + 16384u);
    s.proc->interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
    s.proc->interrupt();
    // verify: the connection ends; the second interrupt either fell into its
    // ending or, once idle, ended the program cleanly.
    ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s), round + 1)) << s.out();
    // The server is still on its way to one or the other at that line.
    ASSERT_TRUE(wait_until(
        [&] { return !s.proc->running() || count_of(s.out(), "listening...\n") >= round + 2u; },
        patience(15s)))
        << s.out();
    if (!s.proc->running()) {
      expect_clean_end(s);
      return;
    }
  }
  ::kill(s.proc->pid(), SIGTERM);
  ASSERT_TRUE(s.proc->wait_for(patience(15s)));
  expect_clean_end(s);
}

// A connection that ends by itself takes a moment to wind up: after the
// watchdog's reset the command reader notices only at its 1-second timeout. A
// Ctrl+C in that moment is the user's, not the connection's.
TEST(Interrupts, OneWhileAConnectionEndsByItselfEndsTheProgram) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_STOP_AFTER", "8"}});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  // input: the radio falls silent, the watchdog ends the connection, and
  // the interrupt comes while the reader has yet to notice.
  ASSERT_TRUE(s.wait_out("worker cond timeout\n", patience(30s))) << s.out();
  s.proc->interrupt();
  // verify: the program ends (it used to listen on, the interrupt lost).
  ASSERT_TRUE(s.proc->wait_for(patience(10s))) << s.out();
  expect_clean_end(s);
  EXPECT_EQ(count_of(s.out(), "listening...\n"), 1u) << s.out();
}

// A radio call that hangs (a device that no longer answers): in the shutdown
// of an idle Ctrl+C, or in the reset after a connection that a Ctrl+C ended.
struct hang_case {
  const char* name;
  const char* hang;
  bool with_client;
};

class HangingRadio : public ::testing::TestWithParam<hang_case> {};

TEST_P(HangingRadio, AnInterruptTwoSecondsLaterEndsTheProgramAtOnce) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_HANG", GetParam().hang}});
  ASSERT_TRUE(s.wait_out("listening...\n", patience(20s))) << s.err();
  client c;
  if (GetParam().with_client) {
    ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
    ASSERT_EQ(c.read_exact(12 + 16384, patience(20s)).size(), 12u + 16384u);
  }
  s.proc->interrupt();
  const auto first = std::chrono::steady_clock::now();
  // input: one more interrupt soon after, then another once the hanging call
  // has surely been running for 2 s (the listener begins the shutdown within
  // a second of the reset)
  std::this_thread::sleep_for(500ms);
  s.proc->interrupt();
  // verify: the early one changes nothing; the late one ends the process by
  // the signal's own action, long before the call would have returned.
  std::this_thread::sleep_until(first + 4s);
  ASSERT_TRUE(s.proc->running()) << s.out();
  s.proc->interrupt();
  ASSERT_TRUE(s.proc->wait_for(patience(5s))) << s.out();
  EXPECT_EQ(s.proc->term_signal(), SIGINT) << s.out() << s.err();
}

const hang_case hang_cases[] = {
    {"InTheShutdown", "hackrf_close:1:60", false},
    {"InTheResetAfterAConnection", "hackrf_close:1:60", true},
    {"InTheStopAfterAConnection", "hackrf_stop_rx:1:60", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, HangingRadio, ::testing::ValuesIn(hang_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interrupts, AClientWaitingInTheBacklogAtShutdownLeavesTheStatusClean) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    server s({{"VRADIO_BLOCK_BYTES", "16384"}});
    s.proc->interrupt();
    // The handler has set the flag the listener reads when its wait returns:
    // a client arriving now wakes it at once.
    ASSERT_TRUE(s.wait_err("Signal caught, exiting!\n", patience(10s)));
    client c;
    c.connect_to(s.port, patience(2s));
    // input: in every other round a second interrupt, which meets the
    // shutdown that the client has just set off
    if (round % 2) s.proc->interrupt();
    ASSERT_TRUE(s.proc->wait_for(patience(15s)));
    // verify: 0, as for any clean shutdown; the client was never served, and
    // nothing opened the radio again after its last close.
    expect_clean_end(s);
    EXPECT_EQ(s.out().find("client accepted!"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenna_e2e
