// The ending signals: the escape's clock in process, and the signal thread in
// a child process of its own (its mask set before any thread, as the
// programs' main does), where a signal may end it.
#include "common/ending_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using clock_type = common::unfinished_work::clock;
using common_test::child_process;
using common_test::start_child;

TEST(UnfinishedWork, StuckOnlyOnceUnfinishedWorkIsTwoSecondsOld) {
  const clock_type::time_point t0 = clock_type::now();
  {
    common::unfinished_work work;
    EXPECT_FALSE(work.stuck(t0 + 1h));  // nothing began
    work.shutdown_began(t0);
    work.shutdown_began(t0 + 10s);  // the first time counts
    EXPECT_FALSE(work.stuck(t0));
    EXPECT_FALSE(work.stuck(t0 + 1999ms));
    EXPECT_TRUE(work.stuck(t0 + 2s));
    EXPECT_TRUE(work.stuck(t0 + 1h));
  }
  {
    common::unfinished_work work;
    std::optional<common::unfinished_work::scope> first(work.begin(t0));
    {
      const common::unfinished_work::scope second = work.begin(t0 + 5s);
      EXPECT_FALSE(work.stuck(t0 + 1s));
      EXPECT_TRUE(work.stuck(t0 + 2s));
      first.reset();
      // Only the work still running counts.
      EXPECT_FALSE(work.stuck(t0 + 6s));
      EXPECT_TRUE(work.stuck(t0 + 7s));
    }
    EXPECT_FALSE(work.stuck(t0 + 1h));
    // A moved scope ends the work once, when the last owner goes.
    std::optional<common::unfinished_work::scope> moved;
    {
      common::unfinished_work::scope original = work.begin(t0);
      moved.emplace(std::move(original));
    }
    EXPECT_TRUE(work.stuck(t0 + 2s));
    moved.reset();
    EXPECT_FALSE(work.stuck(t0 + 2s));
  }
  {
    common::unfinished_work work(0s);  // as the child's tests use it
    EXPECT_FALSE(work.stuck(t0));
    const common::unfinished_work::scope busy = work.begin(t0);
    EXPECT_TRUE(work.stuck(t0));
  }
}

std::string signal_line(int signal_number) {
  return "signal " + std::to_string(signal_number);
}

// Each signal reaches the handler while nothing is stuck (a shutdown an hour
// from stuck), in any number; the thread ends with its owner.
TEST(EndingSignals, EachSignalReachesTheHandler) {
  child_process child;
  ASSERT_TRUE(start_child(child, {"signals", "3600000"}));
  ASSERT_EQ(child.read_line(), "ready");
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGINT, SIGINT}) {
    ASSERT_EQ(kill(child.pid, s), 0);
    EXPECT_EQ(child.read_line(), signal_line(s));
  }
  child.close_input();
  EXPECT_EQ(child.read_line(), "ended");
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Once the shutdown is stuck (at once here, 2 s in the programs), the next
// signal ends the process with its own default action; the handler never sees
// it.
TEST(EndingSignals, ASignalDuringAStuckShutdownEndsTheProcess) {
  for (int second : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    child_process child;
    ASSERT_TRUE(start_child(child, {"signals", "0"}));
    ASSERT_EQ(child.read_line(), "ready");
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ASSERT_EQ(child.read_line(), signal_line(SIGTERM));
    ASSERT_EQ(kill(child.pid, second), 0);
    EXPECT_EQ(child.read_line(), std::nullopt);  // the output ends with the process
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), second);
  }
}

// Work that ends (a reset) is stuck only while it runs: signals after a
// finished one go to the handler, the one during a hung one ends the process.
TEST(EndingSignals, OnlyUnfinishedWorkIsStuck) {
  child_process child;
  ASSERT_TRUE(start_child(child, {"reset", "0"}));
  ASSERT_EQ(child.read_line(), "ready");
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  EXPECT_EQ(child.read_line(), "reset 1");
  ASSERT_EQ(child.read_line(), "reset 1 done");
  ASSERT_EQ(kill(child.pid, SIGHUP), 0);
  EXPECT_EQ(child.read_line(), "reset 2");
  ASSERT_EQ(child.read_line(), "reset 2 done");
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  ASSERT_EQ(child.read_line(), "reset 3");  // and it hangs
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const std::optional<int> status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

}  // namespace
