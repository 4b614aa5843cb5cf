// What a user sees of a scan on standard error: the channel of each hop, by
// its own frequency, a few lines a second at most, and every hop accounted for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;

namespace {

// The lines of standard error, the block progress lines (ended by '\r') apart.
std::vector<std::string> report_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : err) {
    if (c == '\r') {
      line.clear();
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// Silent channels under a high squelch hop as fast as blocks come.
TEST(BriselScanReport, FastHopsAreSummarised) {
  brisel_test_dir t;
  const auto start = std::chrono::steady_clock::now();
  testsupport::process p(
      t.argv({"-l", "200", "-t", "0", "-f", "100M", "-f", "100.5M", "-f", "101M", t.out}),
      t.env({{"VRADIO_SPEED", "max"}}), t.stdout_file, t.err);
  // Every retune after the first is a hop.
  auto hops = [&] {
    const size_t tuned =
        testsupport::calls_named(testsupport::read_lines(t.log), "hackrf_set_freq").size();
    return tuned > 0 ? tuned - 1 : 0;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return hops() >= 100; }, 60s));
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(p.exit_code(), 0);

  long told = 0, summarised = 0, summaries = 0;
  for (const std::string& line : report_lines(p.err())) {
    unsigned frequency = 0, more = 0;
    char end = 0;
    if (std::sscanf(line.c_str(), "Channel %u Hz%c", &frequency, &end) == 2) {
      EXPECT_EQ(line, "Channel " + std::to_string(frequency) + " Hz.");
      // The channel's own frequency, never the capture centre 252 kHz above.
      EXPECT_TRUE(frequency == 100000000 || frequency == 100500000 || frequency == 101000000)
          << line;
      ++told;
    } else if (std::sscanf(line.c_str(), "Scanned %u more channel", &more) == 1) {
      EXPECT_NE(line.find(" s, the last at 1"), std::string::npos) << line;
      summarised += more;
      ++summaries;
    }
  }
  EXPECT_EQ(told + summarised, static_cast<long>(hops())) << p.err();
  EXPECT_GE(summaries, 1);
  // Four channel lines in any second of the run, counting a started second.
  EXPECT_LE(told, 4 * (static_cast<long>(seconds) + 2)) << seconds << " s";
}

// Hops at the pace of a scan that listens: each one told, in order.
TEST(BriselScanReport, SlowHopsAreEachTold) {
  brisel_test_dir t;
  testsupport::process p(
      t.argv({"-l", "200", "-t", "3", "-f", "100M", "-f", "100.5M", "-f", "101M", t.out}),
      t.env({{"VRADIO_SPEED", "2"}}), t.stdout_file, t.err);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return testsupport::calls_named(testsupport::read_lines(t.log), "hackrf_set_freq").size() >=
               4;
      },
      60s));
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_TRUE(in_order(p.err(), {"Tuner amp disabled.\n", "Channel 100500000 Hz.\n",
                                 "Channel 101000000 Hz.\n", "Channel 100000000 Hz.\n"}))
      << p.err();
  EXPECT_EQ(p.err().find("Scanned "), std::string::npos) << p.err();
}

}  // namespace
