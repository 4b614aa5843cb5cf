// Commands from a client reach the radio, in order, with their trace lines.
#include <gtest/gtest.h>

#include <sstream>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

TEST(Commands, FramesInPiecesAreAppliedToTheRadioInOrder) {
  // -f beyond the signed 32-bit range and -g in tenths of dB.
  server s({{"VRADIO_BLOCK_BYTES", "16384"}}, {"-f", "2592000000", "-g", "2.5", "-s", "1e6"});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  ASSERT_TRUE(
      wait_until([&] { return !calls_named(s.log(), "hackrf_start_rx").empty(); }, patience(10s)));

  // input: frames, some split over several segments (the client sends without delay)
  const std::vector<std::vector<uint8_t>> pieces = {
      {0x01, 0x8F, 0x0D},
      {0x18, 0x00},                    // 0x01: 2,400,000,000 Hz
      {0x02, 0x00, 0x0F, 0x42, 0x40},  // rate 1,000,000: captured at 2 MS/s
      {0x0D},
      {0x00, 0x00},
      {0x00, 0x03, 0x04, 0x00, 0x00, 0x01},  // 0x0D index 3, then the start of 0x04
      {0xC2},                                // 0x04: 450 tenths -> 40
      {0x07, 0x00, 0x00, 0x00, 0x01},        // ignored: no radio call
      {0x05, 0x00, 0x00, 0x00, 0x63},        // 99: amplifier off
      {0x05, 0x00, 0x00, 0x00, 0x14},        // 20: VGA 20
      {0x0D, 0x00, 0x00, 0x00, 0x06},        // index 6: nothing
      {0xEE, 0x00, 0x00, 0x00, 0x00},        // unknown: nothing
      {0x01, 0x9A, 0x7E, 0xC8, 0x00},        // 2,592,000,000 Hz
      {0xB3, 0x8F, 0x0D, 0x18, 0x00},        // IF 2.4 GHz below RF 2.592 GHz: high-pass
      {0xB0, 0x00, 0x00, 0x00, 0x01},
  };
  for (const auto& p : pieces) {
    c.send_bytes(p);
    std::this_thread::sleep_for(20ms);  // separate segments
  }
  const std::string last_message = "set tuner amp 1\n";
  ASSERT_TRUE(s.wait_out(last_message, patience(20s))) << s.out();
  ASSERT_TRUE(wait_until([&] { return calls_named(s.log(), "hackrf_set_amp_enable").size() >= 3; },
                         patience(10s)));

  // verify: the trace, byte for byte, in order. The client reads no samples,
  // so the queue's depth lines ("ll+, now N") come between the trace lines
  // whenever the radio delivers a block; they are not part of the trace.
  std::string out;
  std::istringstream lines(s.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ll+", 0) != 0 && line.rfind("ll-", 0) != 0) out += line + "\n";
  }
  const std::string expected_trace =
      "set freq 2400000000\n"
      "set sample rate 1000000 (radio at 2000000, decimating by 2)\n"
      "set tuner gain by index 3\n"
      "set lna gain 40\n"
      "[ignored] set test mode 1\n"
      "set freq correction (99) -> set tuner amp off \n"
      "set freq correction -> set vga gain 20\n"
      "set tuner gain by index 6\n"
      "set freq 2592000000\n"
      "set intermediate freq -1894967296\n"
      "set tuner amp 1\n";
  const size_t from = out.find("set freq 2400000000\n");
  ASSERT_NE(from, std::string::npos) << out;
  EXPECT_EQ(out.substr(from, expected_trace.size()), expected_trace);

  // verify: the radio calls, start-up first, then one group per command
  std::vector<std::string> calls = radio_calls(s.log());
  const std::vector<std::string> expected = {
      "hackrf_set_sample_rate(2000000) = 0",
      "hackrf_set_freq(2592000000) = 0",
      "hackrf_set_amp_enable(1) = 0",
      "hackrf_set_lna_gain(25) = 0",
      "hackrf_set_vga_gain(25) = 0",
      "hackrf_start_rx() = 0",
      "hackrf_set_freq(2400000000) = 0",
      "hackrf_set_sample_rate(2000000) = 0",
      "hackrf_set_vga_gain(24) = 0",
      "hackrf_set_lna_gain(24) = 0",
      "hackrf_set_lna_gain(40) = 0",
      "hackrf_set_amp_enable(0) = 0",
      "hackrf_set_vga_gain(20) = 0",
      "hackrf_set_freq(2592000000) = 0",
      "hackrf_set_freq_explicit(2400000000, 192000000, 2) = 0",
      "hackrf_set_amp_enable(1) = 0",
  };
  const auto start = std::find(calls.begin(), calls.end(), "hackrf_set_sample_rate(2000000) = 0");
  ASSERT_NE(start, calls.end());
  EXPECT_EQ(std::vector<std::string>(start, calls.end()), expected);
  EXPECT_NE(s.err().find("Tuned to 2592000000 Hz.\n"), std::string::npos) << s.err();
  // -s 1e6 is converted as the command is, and said once on standard output.
  EXPECT_EQ(count_of(out, "set sample rate 1000000 (radio at 2000000, decimating by 2)\n"), 2u);
}

TEST(Commands, IntermediateFrequencyAboveTheRfTakesTheLowPassPath) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}}, {"-f", "100e6"});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  // input: IF 2,400,000,000 Hz; then retune to it exactly and set it again (bypass)
  c.send_bytes({0xB3, 0x8F, 0x0D, 0x18, 0x00, 0x01, 0x8F, 0x0D, 0x18, 0x00,  //
                0xB3, 0x8F, 0x0D, 0x18, 0x00});
  ASSERT_TRUE(wait_until(
      [&] { return calls_named(s.log(), "hackrf_set_freq_explicit").size() >= 2; }, patience(20s)));
  // verify: LO = IF - RF = 2.3 GHz low-pass; then RF = IF: bypass
  const std::vector<std::string> explicit_calls = calls_named(s.log(), "hackrf_set_freq_explicit");
  EXPECT_EQ(explicit_calls[0], "hackrf_set_freq_explicit(2400000000, 2300000000, 1) = 0");
  EXPECT_EQ(explicit_calls[1].rfind("hackrf_set_freq_explicit(2400000000, 0, 0)", 0), 0u)
      << explicit_calls[1];
}

}  // namespace
}  // namespace quenna_e2e
