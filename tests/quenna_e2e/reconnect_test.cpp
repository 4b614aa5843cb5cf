// Each connection starts from the operator's settings: what one client changed
// is undone before the next client's stream starts.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// The calls from the last open of the radio up to the next stream start.
std::vector<std::string> calls_before_last_start(const std::vector<std::string>& calls) {
  size_t start = calls.size(), open = 0;
  for (size_t i = calls.size(); i-- > 0;) {
    if (start == calls.size() && calls[i].rfind("hackrf_start_rx(", 0) == 0) start = i;
    if (start != calls.size() && calls[i].rfind("hackrf_open(", 0) == 0) {
      open = i;
      break;
    }
  }
  return {calls.begin() + static_cast<long>(open) + 1, calls.begin() + static_cast<long>(start)};
}

TEST(Reconnect, NothingAClientChangedSurvivesItsConnection) {
  server s({}, {"-f", "433920000", "-s", "2400000"});
  const std::vector<std::vector<uint8_t>> changes = {
      {0x02, 0x00, 0x00, 0x4E, 0x20},  // 20 kS/s
      {0x01, 0x05, 0xF5, 0xE1, 0x00},  // 100 MHz
      {0x04, 0x00, 0x00, 0x01, 0xC2},  // LNA 40
      {0xB1, 0x00, 0x00, 0x00, 0x0A},  // VGA 10
      {0xB0, 0x00, 0x00, 0x00, 0x00},  // amplifier off
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    client c;
    ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
    // verify: whatever the previous client set, the stream comes at the
    // operator's 2.4 MS/s (two 256 KiB blocks in well under a second, where
    // 20 kS/s would take 13 s and end in the 5-second watchdog).
    ASSERT_EQ(c.read_exact(12 + 2 * 262144, patience(4s)).size(), 12u + 2 * 262144) << s.out();
    const std::vector<std::string> before = calls_before_last_start(radio_calls(s.log()));
    for (const char* wanted : {"hackrf_set_sample_rate(2400000) = 0",
                               "hackrf_set_freq(433920000) = 0", "hackrf_set_lna_gain(24) = 0",
                               "hackrf_set_vga_gain(24) = 0", "hackrf_set_amp_enable(1) = 0"}) {
      EXPECT_NE(std::find(before.begin(), before.end(), wanted), before.end()) << wanted;
    }
    // input: a client that changes everything it can, then leaves
    const size_t vga_before = calls_named(s.log(), "hackrf_set_vga_gain").size();
    for (const auto& f : changes) c.send_bytes(f);
    ASSERT_TRUE(
        wait_until([&] { return calls_named(s.log(), "hackrf_set_vga_gain").size() > vga_before; },
                   patience(10s)));
    ASSERT_TRUE(wait_until(
        [&] {
          return calls_named(s.log(), "hackrf_set_amp_enable").back() ==
                 "hackrf_set_amp_enable(0) = 0";
        },
        patience(10s)));
    c.reset_now();
    ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s), round)) << s.out();
  }
  // The trace says so after each connection, and the tuning line comes again.
  ASSERT_TRUE(s.wait_out("back to the command line's settings\n", patience(10s), 2)) << s.out();
  EXPECT_EQ(count_of(s.err(), "Tuned to 433920000 Hz.\n"), 3u) << s.err();
}

}  // namespace
}  // namespace quenna_e2e
