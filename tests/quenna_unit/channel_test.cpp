// The many-client mode's pure parts: -c, a client's commands on its own
// channel, and its dropping queue.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "quenna/channel_commands.h"
#include "quenna/channel_queue.h"
#include "quenna/settings.h"

namespace quenna {
namespace {

// Puts the program name in front, as argv[0], and ends argv with a null pointer, as main() gets
// it; argc leaves that null out. The pointers in argv lead into the strings of args, so args must
// not grow or shrink once the loop has begun.
parse_result parse_args(std::vector<std::string> args) {
  args.insert(args.begin(), "quenna");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Each row is a full command line and the exact text it must be refused with. The limits are tried
// from both sides: 1 and 64 are served, 0 and 65 are not. The last two rows give the same 250k,
// which is accepted for one client and refused for four.
TEST(ClientsOption, TakesOneToSixtyFourAndAShareableCapture) {
  struct row {
    std::vector<std::string> args;
    int clients;          // verify, when served
    std::string refusal;  // verify: "" = served
  };
  const row rows[] = {
      {{}, 1, ""},
      {{"-c", "1"}, 1, ""},
      {{"-c", "64", "-s", "20M"}, 64, ""},
      {{"-c", "2", "-s", "2M"}, 2, ""},
      {{"-c", "0"}, 0, "Invalid client count '0' for -c: it is out of range.\n"},
      {{"-c", "65"}, 0, "Invalid client count '65' for -c: it is out of range.\n"},
      {{"-c", "4x"}, 0, "Invalid client count '4x' for -c: a whole number is needed.\n"},
      // -c 1 converts low rates as ever; shared captures are the radio's own.
      {{"-c", "1", "-s", "250k"}, 1, ""},
      {{"-c", "4", "-s", "250k"},
       0,
       "Invalid sample rate 250000 Hz for -c 4: the clients share one capture, which must be 2 "
       "to 20 MS/s.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const parse_result p = parse_args(r.args);
    EXPECT_EQ(p.err_text, r.refusal);
    EXPECT_EQ(p.run, r.refusal.empty());
    // A refused row carries 0 clients only as a filler, so the settings are compared just for the
    // lines that are served.
    if (p.run) {
      EXPECT_EQ(p.settings.clients, r.clients);
    }
  }
}

const capture_band BAND{100000000, 10000000};  // 100 MHz, 10 MS/s: centres +-4 MHz - rate/2
const std::string PEER = "127.0.0.1:5000";

// Runs one command per row and checks both what is reported and what becomes of the tuning. A
// frequency outside the band is still stored, with a warning: 433920000 - 100000000 leaves an
// offset of 333920000. A rate outside 1000 to 8000000 is warned about too, but leaves the tuning
// as it was. Gains are tenths of a dB read as signed, and 50000 is cut to 1000, or 100.0 dB.
TEST(ChannelCommands, ActOnTheChannelAndLeaveTheRadioAlone) {
  struct row {
    command_frame frame;
    std::string message;   // verify
    bool warns;            // verify
    bool changed;          // verify
    channel_tuning after;  // verify, from the first tuning
  };
  const channel_tuning start = first_tuning(BAND);
  // The expected tunings below spell out 2048000, so another starting rate would make every row
  // misleading; the test stops here instead.
  ASSERT_EQ(start.rate, 2048000);
  const std::string who = "client " + PEER + ": ";
  const row rows[] = {
      {{0x01, 102000000}, who + "set freq 102000000\n", false, true, {2000000, 2048000, 0}},
      // 4 MHz - 1.024 MHz is the farthest a 2.048 MS/s channel reaches.
      {{0x01, 102976000}, who + "set freq 102976000\n", false, true, {2976000, 2048000, 0}},
      {{0x01, 102976001}, who + "set freq 102976001\n", true, true, {2976001, 2048000, 0}},
      {{0x01, 433920000}, who + "set freq 433920000\n", true, true, {333920000, 2048000, 0}},
      {{0x02, 250000}, who + "set sample rate 250000\n", false, true, {0, 250000, 0}},
      {{0x02, 8000000}, who + "set sample rate 8000000\n", false, true, {0, 8000000, 0}},
      {{0x02, 8000001}, who + "set sample rate 8000001\n", true, false, start},
      {{0x02, 999}, who + "set sample rate 999\n", true, false, start},
      {{0x04, 496}, who + "set channel gain 49.6 dB\n", false, true, {0, 2048000, 496}},
      {{0x04, static_cast<uint32_t>(-5)},
       who + "set channel gain -0.5 dB\n",
       false,
       true,
       {0, 2048000, -5}},
      {{0x04, 50000}, who + "set channel gain 100.0 dB\n", false, true, {0, 2048000, 1000}},
      {{0x0D, 2}, who + "set channel gain by index 2: 16.0 dB\n", false, true, {0, 2048000, 160}},
      {{0x0D, 6}, who + "[ignored] set tuner gain by index 6\n", false, false, start},
      {{0x03, 1},
       who + "[ignored] set amp mode 1: the radio keeps the operator's settings\n",
       false,
       false,
       start},
      {{0x05, 100},
       who + "[ignored] set freq correction (100) -> set tuner amp on: the radio keeps the "
             "operator's settings\n",
       false,
       false,
       start},
      {{0xB1, 20},
       who + "[ignored] set tuner vga gain 20: the radio keeps the operator's settings\n",
       false,
       false,
       start},
      {{0x08, 1}, who + "[ignored] set agc mode 1\n", false, false, start},
      {{0x42, 1}, "", false, false, start},
  };
  for (const row& r : rows) {
    // The cast makes the trace show the code as a number, where a byte type would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << "code " << int(r.frame.code) << " P " << r.frame.param);
    // The command edits the tuning it is given, so each row gets its own copy and the order of the
    // rows does not matter.
    channel_tuning t = start;
    const channel_effect e = interpret_channel_command(r.frame, BAND, PEER, t);
    EXPECT_EQ(e.message, r.message);
    // Only the presence of a warning is checked here; the wording is left to the next test.
    EXPECT_EQ(!e.warning.empty(), r.warns) << e.warning;
    EXPECT_EQ(e.changed, r.changed);
    EXPECT_EQ(t.centre_offset, r.after.centre_offset);
    EXPECT_EQ(t.rate, r.after.rate);
    EXPECT_EQ(t.gain_tenths, r.after.gain_tenths);
  }
}

// Both commands act on the same tuning. At 2048000 Hz a centre may lie 4000000 - 1024000 = 2976000
// Hz from 100 MHz, which gives the 97024000 and 102976000 in the text.
TEST(ChannelCommands, TheLinesNameTheClientAndWhy) {
  channel_tuning t = first_tuning(BAND);
  EXPECT_EQ(interpret_channel_command({0x01, 110000000}, BAND, PEER, t).warning,
            "client 127.0.0.1:5000: a channel of 2048000 Hz at 110000000 Hz does not fit in the "
            "usable band (centres 97024000 to 102976000 Hz at that rate): silence until a "
            "frequency that fits\n");
  // The refused rate is reported with the one that stays in force, still the starting 2048000
  // after the frequency command above.
  EXPECT_EQ(interpret_channel_command({0x02, 9000000}, BAND, PEER, t).warning,
            "client 127.0.0.1:5000: sample rate 9000000 Hz refused: a channel takes 1000 to "
            "8000000 Hz (0.8 x the capture's 10000000); it keeps 2048000 Hz\n");
  // A small capture starts its clients at 0.8 x its rate.
  EXPECT_EQ(first_tuning({100000000, 2000000}).rate, 1600000);
}

TEST(ChannelQueue, IsSizedByTimeAndDropsItsOldestBytes) {
  // The capacity is 8 bytes for each unit of rate, 250000 x 8 = 2000000, but not under 1 MiB:
  // 100000 x 8 = 800000 is raised to 1048576.
  EXPECT_EQ(queue_capacity_for(250000), 2000000u);
  EXPECT_EQ(queue_capacity_for(100000), 1u << 20);
  EXPECT_EQ(queue_capacity_for(2048000), 16384000u);

  byte_ring r;
  ring_resize(r, 10);
  std::vector<uint8_t> in(14);
  std::iota(in.begin(), in.end(), 0);
  ring_push(r, in.data(), 6);
  ring_push(r, in.data() + 6, 8);  // 4 too many: 0..3 go
  // The ring now holds 4..13, and the count is a running total that later checks build on.
  EXPECT_EQ(r.dropped, 4u);
  std::vector<uint8_t> out(20);
  ASSERT_EQ(ring_take(r, out.data(), 4), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{4, 5, 6, 7}));
  ring_push(r, in.data(), 2);  // wraps
  // Asking for more than is stored returns what there is: the six bytes left from before and the
  // two just pushed.
  ASSERT_EQ(ring_take(r, out.data(), 20), 8u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{8, 9, 10, 11, 12, 13, 0, 1}));
  // More than the whole ring at once keeps its newest part.
  ring_push(r, in.data(), 14);
  // The ring was empty, so 14 bytes into 10 lose four more, 0..3 of the new block, and the total
  // goes from 4 to 8.
  EXPECT_EQ(r.dropped, 8u);
  ASSERT_EQ(ring_take(r, out.data(), 20), 10u);
  EXPECT_EQ(out[0], 4);
  // A smaller ring keeps the newest bytes.
  ring_push(r, in.data(), 10);
  // Shrinking counts as dropping: of 0..9 only 6..9 stay, and the six lost bytes bring the total
  // from 8 to 14.
  ring_resize(r, 4);
  ASSERT_EQ(ring_take(r, out.data(), 20), 4u);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(r.dropped, 14u);
}

}  // namespace
}  // namespace quenna
