// The command code table, frame assembly and the explicit IF tuning.
#include "quenna/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quenna {
namespace {

using enum radio_call;

// Runs the bytes through the same three steps a receive uses: write at frame_space, report the
// count to frame_received, then take the finished frame. Exactly five bytes are needed: fewer
// leave the frame unfinished and fail the check, more would be copied past its end. The check is
// an EXPECT because an ASSERT cannot be used in a function that returns a value.
command_frame frame_of(std::initializer_list<uint8_t> bytes) {
  frame_assembly a;
  std::memcpy(frame_space(a), std::data(bytes), bytes.size());
  EXPECT_TRUE(frame_received(a, bytes.size()));
  return take_frame(a);
}

// One command as it arrives and all it must cause. The actions are compared as a list, so their
// order counts as much as their values; an empty list means that the radio is not touched.
struct table_case {
  const char* name;
  std::vector<uint8_t> frame;  // the 5 bytes as sent
  std::string message;
  std::vector<radio_action> actions;
};

// Feeds raw frames through assembly and interpretation together, so a wrong byte order shows up
// here as well as a wrong table entry. For example 05 F5 E1 00 must come out as 100000000, and the
// same number must appear in the message and in the radio call.
TEST(CommandTable, MessagesAndRadioCalls) {
  // The message and the call can differ on purpose. An amp command prints the whole parameter but
  // switches by its low byte: 256 prints 256 and turns the amplifier off, 257 turns it on. An
  // intermediate frequency of 2400000000 is printed as signed, 2400000000 - 4294967296 =
  // -1894967296, yet passed on unsigned. For gains the division comes before the limit: 429 / 10 =
  // 42 is kept, 430 / 10 = 43 becomes 40. A gain index counts in steps of 8 dB, so 3 gives 24 to
  // both stages.
  const table_case cases[] = {
      // input: frame                         verify: message, calls in order
      {"freq 100 MHz",
       {0x01, 0x05, 0xF5, 0xE1, 0x00},
       "set freq 100000000\n",
       {{set_freq, 100000000}}},
      // 2,592,000,000 Hz is above the signed 32-bit range: unsigned throughout.
      {"freq 2.592 GHz",
       {0x01, 0x9A, 0x7E, 0xC8, 0x00},
       "set freq 2592000000\n",
       {{set_freq, 2592000000u}}},
      {"freq max",
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF},
       "set freq 4294967295\n",
       {{set_freq, 4294967295u}}},
      // Rates get their own table below; at 2.048 MS/s nothing is converted.
      {"rate",
       {0x02, 0x00, 0x1F, 0x40, 0x00},
       "set sample rate 2048000\n",
       {{set_sample_rate, 2048000}, {set_decimation, 1}}},
      {"amp mode on", {0x03, 0x00, 0x00, 0x00, 0x01}, "set amp mode 1\n", {{set_amp_enable, 1}}},
      {"amp mode low byte",
       {0x03, 0x00, 0x00, 0x01, 0x00},
       "set amp mode 256\n",
       {{set_amp_enable, 0}}},
      // 0x04: tenths of dB, divided by 10; above 42 it becomes 40.
      {"lna 450", {0x04, 0x00, 0x00, 0x01, 0xC2}, "set lna gain 40\n", {{set_lna_gain, 40}}},
      {"lna 150", {0x04, 0x00, 0x00, 0x00, 0x96}, "set lna gain 15\n", {{set_lna_gain, 15}}},
      {"lna 420", {0x04, 0x00, 0x00, 0x01, 0xA4}, "set lna gain 42\n", {{set_lna_gain, 42}}},
      {"lna 429", {0x04, 0x00, 0x00, 0x01, 0xAD}, "set lna gain 42\n", {{set_lna_gain, 42}}},
      {"lna 430", {0x04, 0x00, 0x00, 0x01, 0xAE}, "set lna gain 40\n", {{set_lna_gain, 40}}},
      {"lna 9", {0x04, 0x00, 0x00, 0x00, 0x09}, "set lna gain 0\n", {{set_lna_gain, 0}}},
      // huge P divides unsigned: 4294967295 / 10 > 42
      {"lna huge", {0x04, 0xFF, 0xFF, 0xFF, 0xFF}, "set lna gain 40\n", {{set_lna_gain, 40}}},
      // 0x05: 99 and 100 switch the amplifier, 0..62 set the VGA, the rest is ignored.
      {"corr 0",
       {0x05, 0, 0, 0, 0},
       "set freq correction -> set vga gain 0\n",
       {{set_vga_gain, 0}}},
      {"corr 1",
       {0x05, 0, 0, 0, 1},
       "set freq correction -> set vga gain 1\n",
       {{set_vga_gain, 1}}},
      {"corr 62",
       {0x05, 0, 0, 0, 62},
       "set freq correction -> set vga gain 62\n",
       {{set_vga_gain, 62}}},
      {"corr 63", {0x05, 0, 0, 0, 63}, "[ignored] set freq correction 63\n", {}},
      {"corr 98", {0x05, 0, 0, 0, 98}, "[ignored] set freq correction 98\n", {}},
      {"corr 99",
       {0x05, 0, 0, 0, 99},
       "set freq correction (99) -> set tuner amp off \n",
       {{set_amp_enable, 0}}},
      {"corr 100",
       {0x05, 0, 0, 0, 100},
       "set freq correction (100) -> set tuner amp on \n",
       {{set_amp_enable, 1}}},
      {"corr 101", {0x05, 0, 0, 0, 101}, "[ignored] set freq correction 101\n", {}},
      {"corr -5 ppm", {0x05, 0xFF, 0xFF, 0xFF, 0xFB}, "[ignored] set freq correction -5\n", {}},
      // 0x06: stage in the high half (unsigned), gain in the low half (signed).
      {"if stage", {0x06, 0x00, 0x03, 0xFF, 0xF6}, "[ignored] set if stage 3 gain -10\n", {}},
      {"if stage high",
       {0x06, 0xFF, 0xFF, 0x00, 0x05},
       "[ignored] set if stage 65535 gain 5\n",
       {}},
      {"test mode", {0x07, 0, 0, 0, 1}, "[ignored] set test mode 1\n", {}},
      {"agc mode", {0x08, 0, 0, 0, 1}, "[ignored] set agc mode 1\n", {}},
      {"direct sampling", {0x09, 0, 0, 0, 2}, "[ignored] set direct sampling 2\n", {}},
      {"offset tuning", {0x0A, 0, 0, 0, 1}, "[ignored] set offset tuning 1\n", {}},
      {"rtl xtal", {0x0B, 0x01, 0xB7, 0x74, 0x00}, "[ignored] set rtl xtal 28800000\n", {}},
      {"tuner xtal", {0x0C, 0x01, 0xB7, 0x74, 0x00}, "[ignored] set tuner xtal 28800000\n", {}},
      // 0x0D: VGA before LNA; index 6 and beyond prints but does nothing.
      {"gain index 0",
       {0x0D, 0, 0, 0, 0},
       "set tuner gain by index 0\n",
       {{set_vga_gain, 0}, {set_lna_gain, 0}}},
      {"gain index 3",
       {0x0D, 0, 0, 0, 3},
       "set tuner gain by index 3\n",
       {{set_vga_gain, 24}, {set_lna_gain, 24}}},
      {"gain index 5",
       {0x0D, 0, 0, 0, 5},
       "set tuner gain by index 5\n",
       {{set_vga_gain, 40}, {set_lna_gain, 40}}},
      {"gain index 6", {0x0D, 0, 0, 0, 6}, "set tuner gain by index 6\n", {}},
      {"gain index -1", {0x0D, 0xFF, 0xFF, 0xFF, 0xFF}, "set tuner gain by index -1\n", {}},
      {"tuner amp", {0xB0, 0, 0, 0x01, 0x01}, "set tuner amp 257\n", {{set_amp_enable, 1}}},
      {"tuner vga", {0xB1, 0, 0, 0, 30}, "set tuner vga gain 30\n", {{set_vga_gain, 30}}},
      {"tuner lna", {0xB2, 0, 0, 0, 16}, "set tuner lna gain 16\n", {{set_lna_gain, 16}}},
      {"intermediate",
       {0xB3, 0x8F, 0x0D, 0x18, 0x00},
       "set intermediate freq -1894967296\n",
       {{set_if_freq, 2400000000u}}},
      // Unknown codes are consumed silently.
      {"code 0x00", {0x00, 0, 0, 0, 1}, "", {}},
      {"code 0x0E", {0x0E, 0, 0, 0, 1}, "", {}},
      {"code 0xAF", {0xAF, 0, 0, 0, 1}, "", {}},
      {"code 0xB4", {0xB4, 0, 0, 0, 1}, "", {}},
      {"code 0xFF", {0xFF, 0, 0, 0, 1}, "", {}},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_assembly a;
    // Copies a fixed five bytes, so every row's frame must be written out in full; a shorter one
    // would be read past its end.
    std::memcpy(frame_space(a), c.frame.data(), 5);
    ASSERT_TRUE(frame_received(a, 5));
    const command_effect e = interpret_command(take_frame(a));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.actions, c.actions);
    // No row of this table may warn. Commands that do are kept in the two tests that follow.
    EXPECT_EQ(e.warning, "");
  }
}

// The lower limit is tried on both sides, 999999 and 1000000. The upper one cannot be reached by
// this command: the largest 32-bit parameter, 4294967295, is still below 7.25 GHz, so it must be
// accepted.
TEST(CommandTable, FrequenciesTheRadioCannotTuneAreWarnedAboutAndNotApplied) {
  struct freq_case {
    uint32_t hz;          // input: P of command 0x01
    std::string message;  // verify: the trace line is printed either way
    bool refused;
  };
  const freq_case cases[] = {
      {0, "set freq 0\n", true},
      {145, "set freq 145\n", true},
      {999999, "set freq 999999\n", true},
      {1000000, "set freq 1000000\n", false},
      {4294967295u, "set freq 4294967295\n", false},
  };
  for (const freq_case& c : cases) {
    SCOPED_TRACE(c.hz);
    // Starts from a decoded frame, as byte order is covered by the table above.
    const command_effect e = interpret_command({0x01, c.hz});
    EXPECT_EQ(e.message, c.message);
    if (c.refused) {
      EXPECT_EQ(e.warning, "WARNING: Frequency " + std::to_string(c.hz) +
                               " Hz is outside the radio's range (1 MHz to 7.25 GHz); the radio "
                               "keeps its frequency.\n");
      // The warning promises that the radio keeps its frequency, and that holds only if no call at
      // all is produced.
      EXPECT_TRUE(e.actions.empty());
    } else {
      EXPECT_EQ(e.warning, "");
      EXPECT_EQ(e.actions, (std::vector<radio_action>{{set_freq, c.hz}}));
    }
  }
}

// Covers the three ways a requested rate can go. With conversion on, a low rate is multiplied up
// to one the radio takes and divided again afterwards: 250000 x 8 = 2000000, 1024000 x 2 =
// 2048000. With it off, 250000 goes to the radio unchanged. Zero and rates above 20000000 are
// refused in either mode.
TEST(CommandTable, RatesAreConvertedRefusedOrPassedOn) {
  struct rate_case {
    uint32_t rate;                 // input: P of command 0x02
    bool convert;                  //        false: -N
    std::string message, warning;  // verify
    // An accepted rate always yields two calls, rate first and then decimation. The factor is sent
    // even when it is 1, so that an earlier factor does not stay in force.
    std::vector<radio_action> actions;
  };
  // The shared end of the refusals that come from the radio's own range. The 5000 row has its own
  // text, because there the limit is how far quenna converts. In the 4294967295 row the trace
  // shows the parameter as signed, -1, while the warning shows it unsigned.
  const std::string refused = " Hz: the radio takes 2 to 20 MS/s.\n";
  const rate_case cases[] = {
      {250000,
       true,
       "set sample rate 250000 (radio at 2000000, decimating by 8)\n",
       "",
       {{set_sample_rate, 2000000}, {set_decimation, 8}}},
      {1024000,
       true,
       "set sample rate 1024000 (radio at 2048000, decimating by 2)\n",
       "",
       {{set_sample_rate, 2048000}, {set_decimation, 2}}},
      {20000000,
       true,
       "set sample rate 20000000\n",
       "",
       {{set_sample_rate, 20000000}, {set_decimation, 1}}},
      {250000,
       false,
       "set sample rate 250000\n",
       "",
       {{set_sample_rate, 250000}, {set_decimation, 1}}},
      // Refused: the trace still shows what came, the radio keeps its rate.
      {0, true, "set sample rate 0\n", "Refusing sample rate 0" + refused, {}},
      {0, false, "set sample rate 0\n", "Refusing sample rate 0" + refused, {}},
      {20000001, true, "set sample rate 20000001\n", "Refusing sample rate 20000001" + refused, {}},
      {4294967295u, false, "set sample rate -1\n", "Refusing sample rate 4294967295" + refused, {}},
      {5000,
       true,
       "set sample rate 5000\n",
       "Refusing sample rate 5000 Hz: quenna converts rates down to 7813 Hz.\n",
       {}},
  };
  for (const rate_case& c : cases) {
    // Some rates appear once with conversion and once without; the suffix tells the two apart when
    // a row fails.
    SCOPED_TRACE(std::to_string(c.rate) + (c.convert ? "" : " -N"));
    const command_effect e = interpret_command({0x02, c.rate}, c.convert);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.warning, c.warning);
    EXPECT_EQ(e.actions, c.actions);
  }
}

// Sends the same ten bytes, two whole frames, cut up in different ways; the result must not depend
// on the cuts. TCP keeps no message boundaries, so a frame may arrive in any number of pieces.
TEST(FrameAssembly, SplitAcrossSegments) {
  const uint8_t wire[] = {0x01, 0x05, 0xF5, 0xE1, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x03};
  struct split_case {
    const char* name;
    // The cuts must fall on the frame boundary after byte 5, as one receive never spans two
    // frames: 2 + 3 and 3 + 2 are allowed, 4 + 2 would not be.
    std::vector<size_t> segments;  // input: bytes per receive, 10 in total
  };
  const split_case splits[] = {
      {"one receive each", {5, 5}}, {"byte by byte", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"code alone", {1, 4, 1, 4}}, {"odd pieces", {2, 3, 3, 2}},
      {"4 then 1", {4, 1, 4, 1}},
  };
  for (const split_case& s : splits) {
    SCOPED_TRACE(s.name);
    frame_assembly a;
    std::vector<command_frame> frames;
    size_t at = 0;
    for (size_t n : s.segments) {
      // A receive never asks for more than the rest of the current frame.
      ASSERT_LE(n, frame_remaining(a));
      // frame_space has to move on with each piece, or the second piece would overwrite the first.
      std::memcpy(frame_space(a), wire + at, n);
      at += n;
      // The frame is taken as soon as it is complete, before the next copy: taking it is what
      // makes room for five new bytes.
      if (frame_received(a, n)) frames.push_back(take_frame(a));
    }
    // verify: two frames, decoded big-endian
    ASSERT_EQ(frames.size(), 2u);
    // The parameter is sent most significant byte first, so 05 F5 E1 00 reads as 0x05F5E100.
    EXPECT_EQ(frames[0].code, 0x01);
    EXPECT_EQ(frames[0].param, 100000000u);
    EXPECT_EQ(frames[1].code, 0x0D);
    EXPECT_EQ(frames[1].param, 3u);
  }
}

// Pins the state of the buffer between frames. A new assembly starts with a zero code byte, while
// one that has been used starts with 0xFF; both wait for five bytes.
TEST(FrameAssembly, CodeByteBecomesFFAfterEachFrame) {
  frame_assembly a;
  EXPECT_EQ(a.bytes, (std::array<uint8_t, 5>{}));  // five zero bytes at start
  EXPECT_EQ(frame_remaining(a), 5u);
  // The length is given outright because the literal contains zero bytes, at which a string
  // function would stop.
  std::memcpy(frame_space(a), "\x01\x00\x00\x00\x01", 5);
  frame_received(a, 5);
  take_frame(a);
  EXPECT_EQ(a.bytes[0], 0xFF);
  EXPECT_EQ(frame_remaining(a), 5u);
  // Four different bytes make a swap of any two visible, and 0xB2 must not leak into the
  // parameter.
  EXPECT_EQ(frame_of({0xB2, 0x12, 0x34, 0x56, 0x78}).param, 0x12345678u);
}

// The oscillator is the distance between the wanted frequency and the IF, and the path says on
// which side the wanted one lies. Rows one hertz below and above 2400000000 show that bypass is
// for exact equality alone.
TEST(IfTuning, LocalOscillatorAndPath) {
  struct if_case {
    uint64_t rf, if_freq;  // input
    if_tuning expected;    // verify
  };
  // Each expected value holds the IF, the oscillator and the path. For 100 MHz the oscillator is
  // 2400000000 - 100000000 = 2300000000. The values are unsigned, so the smaller must be taken
  // from the larger: the other way round would wrap to a huge number.
  const if_case cases[] = {
      // below the IF: LO = IF - RF, low-pass
      {100000000, 2400000000u, {2400000000u, 2300000000u, if_path::low_pass}},
      {2399999999u, 2400000000u, {2400000000u, 1, if_path::low_pass}},
      // above: LO = RF - IF, high-pass
      {5000000000u, 2400000000u, {2400000000u, 2600000000u, if_path::high_pass}},
      {2400000001u, 2400000000u, {2400000000u, 1, if_path::high_pass}},
      // equal: bypass
      {2400000000u, 2400000000u, {2400000000u, 0, if_path::bypass}},
  };
  for (const if_case& c : cases) {
    SCOPED_TRACE(c.rf);
    EXPECT_EQ(plan_if_tuning(c.rf, c.if_freq), c.expected);
  }
  // The path numbers are libhackrf's rf_path_filter values.
  EXPECT_EQ(static_cast<int>(if_path::bypass), 0);
  // The library's interface fixes these numbers, so the enumerators cannot be reordered, nor a new
  // one put in between.
  EXPECT_EQ(static_cast<int>(if_path::low_pass), 1);
  EXPECT_EQ(static_cast<int>(if_path::high_pass), 2);
}

}  // namespace
}  // namespace quenna
