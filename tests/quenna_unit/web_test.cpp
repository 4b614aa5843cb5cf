// The live page's frames and control messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quenna/web_control.h"
#include "quenna/web_frames.h"
#include "quenna/web_members.h"

namespace quenna {
namespace {

// The expected bytes are written out by hand, so they pin the little-endian layout that a page
// decodes: a 20-byte header, then one byte for each bin. The count field takes two bytes, the
// sequence and the rate four each, and the centre eight.
TEST(WebFrames, ASpectrumRowIsItsHeaderAndItsBins) {
  const std::vector<uint8_t> bins = {0, 7, 255};
  // The sequence has four different bytes, so a wrong byte order shows at once. The centre,
  // 2400000000 or 0x8f0d1800, is above the signed 32-bit range and would expose a narrowing there.
  const auto f = encode_spectrum_row(0x01020304, 2400000000ull, 20000000, bins);
  const std::vector<uint8_t> expected = {
      1,    0,    3,    0,    0x04, 0x03, 0x02, 0x01,  // type, count, sequence
      0x00, 0x18, 0x0d, 0x8f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2d, 0x31, 0x01,  // centre, rate
      0,    7,    255};
  EXPECT_EQ(f, expected);
}

TEST(WebFrames, AnAudioFrameIsItsHeaderAndItsSamples) {
  const std::vector<int16_t> samples = {1, -1, 32767, -32768};
  // The first index is above 32 bits, so its fifth byte, the 1 in the expected row, is lost if the
  // encoder keeps just the low half. The rate 12000 is 0x2ee0 and goes out as e0 2e 00 00.
  const auto f = encode_audio_frame(AUDIO_SQUELCH_OPEN, 12000, 0x100000002ull, -20.5f, samples);
  const std::vector<uint8_t> expected = {
      2, 1, 4,    0,    0xe0, 0x2e, 0, 0,  // type, flags, count, rate
      2, 0, 0,    0,    1,    0,    0, 0,  // first index
      0, 0, 0xa4, 0xc1,                    // -20.5 as f32
      1, 0, 0xff, 0xff, 0xff, 0x7f, 0, 0x80};
  EXPECT_EQ(f, expected);
  // No samples still makes a valid frame: the header alone, 20 bytes.
  EXPECT_EQ(encode_audio_frame(0, 24000, 0, 0, {}).size(), 20u);
}

// The scale is 32767 and not 32768, so 1 and -1 map to values of equal size. Clamping comes after
// scaling: -2 becomes -65534 and then -32768, a value that -1 does not reach. Half a step rounds
// away from zero to 1, and NaN turns into silence.
TEST(WebFrames, AudioSamplesRoundAndSaturate) {
  struct row {
    float in;
    int16_t out;
  };
  for (const row& r : std::vector<row>{{0, 0},
                                       {1, 32767},
                                       {-1, -32767},
                                       {2, 32767},
                                       {-2, -32768},
                                       {0.5f / 32767, 1},
                                       {std::nanf(""), 0},
                                       {INFINITY, 32767}})
    EXPECT_EQ(audio_sample(r.in), r.out) << r.in;
}

TEST(WebControl, ReadsGoodMessagesAndRefusesTheRest) {
  struct row {
    const char* text;
    const char* refusal;  // "" when it is taken
  };
  // The refusal texts are compared whole, so rewording one in the reader means changing it here.
  // Several numbers sit on type edges: 18446744073709551615 is positive but does not fit a signed
  // 64-bit integer, and 4294967296 would become 0 if cut to 32 bits. 1.5e8 is refused although its
  // value is whole, because JSON parses it as a float. A key given twice needs its own check,
  // since nlohmann's parser by default accepts it silently.
  const std::vector<row> rows = {
      {R"({"type":"listen","frequency":99250000,"mode":"am","bandwidth":10000,"squelch":null})",
       ""},
      {R"({"squelch":-40.5,"bandwidth":12500,"mode":"nbfm","frequency":1,"type":"listen"})", ""},
      {R"({"type":"listen","frequency":100000000,"mode":"wfm","bandwidth":200000,"squelch":0})",
       ""},
      {R"({"type":"tune","frequency":145500000})", ""},
      {R"({"type":"mode","mode":"lsb"})", ""},
      {R"({"type":"bandwidth","bandwidth":3000})", ""},
      {R"({"type":"squelch","squelch":null})", ""},
      {R"({"type":"squelch","squelch":-150})", ""},
      {R"( {"type":"stop"} )", ""},
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[1]", "not a JSON object"},
      {"\"stop\"", "not a JSON object"},
      {R"({"type":"stop","type":"stop"})", "a key given twice"},
      {R"({"mode":"am"})", "no \"type\" string"},
      {R"({"type":1})", "no \"type\" string"},
      {R"({"type":"reboot"})", "unknown type \"reboot\""},
      {R"({"type":"stop","now":true})", "unknown key \"now\" in stop"},
      {R"({"type":"tune"})", "missing key \"frequency\" in tune"},
      {R"({"type":"listen","frequency":99250000,"mode":"am","bandwidth":10000})",
       "missing key \"squelch\" in listen"},
      {R"({"type":"tune","frequency":1.5e8})", "frequency must be a whole number of Hz"},
      {R"({"type":"tune","frequency":"145M"})", "frequency must be a whole number of Hz"},
      {R"({"type":"tune","frequency":-5})", "frequency must be positive"},
      {R"({"type":"tune","frequency":0})", "frequency must be positive"},
      {R"({"type":"tune","frequency":18446744073709551615})", "frequency out of range"},
      {R"({"type":"mode","mode":"AM"})",
       "mode must be one of \"nbfm\", \"wfm\", \"am\", \"usb\", \"lsb\""},
      {R"({"type":"mode","mode":null})",
       "mode must be one of \"nbfm\", \"wfm\", \"am\", \"usb\", \"lsb\""},
      {R"({"type":"bandwidth","bandwidth":12.5})", "bandwidth must be a whole number of Hz"},
      {R"({"type":"bandwidth","bandwidth":0})", "bandwidth out of range"},
      {R"({"type":"bandwidth","bandwidth":4294967296})", "bandwidth out of range"},
      {R"({"type":"listen","frequency":99250000,"mode":"am","bandwidth":16000,"squelch":null})",
       "bandwidth 16000 Hz outside am's 3000 to 15000 Hz"},
      {R"({"type":"squelch","squelch":0.1})", "squelch must be -150 to 0 dB"},
      {R"({"type":"squelch","squelch":-151})", "squelch must be -150 to 0 dB"},
      {R"({"type":"squelch","squelch":"off"})", "squelch must be a number of dB or null"},
      {R"({"type":"squelch","squelch":[0]})", "squelch must be a number of dB or null"},
  };
  for (const row& r : rows) {
    const control_reading got = read_control(r.text);
    // An empty refusal starts with the terminating zero, so this expects ok exactly for the rows
    // without a refusal text.
    EXPECT_EQ(got.ok, *r.refusal == 0) << r.text;
    EXPECT_EQ(got.refusal, r.refusal) << r.text;
  }
  // A page's own words come back short and without control characters.
  const control_reading odd =
      read_control(R"({"type":"a\nvery long type that goes on and on and on and on and on"})");
  // The JSON escape \n decodes to a real newline, which is shown as a question mark. The type is
  // cut after 32 characters, and the three dots come on top of those.
  EXPECT_EQ(odd.refusal, "unknown type \"a?very long type that goes on an...\"");
  // One byte over the limit. Blanks alone would otherwise be "not JSON", so this also shows that
  // the length is checked before parsing.
  EXPECT_EQ(read_control(std::string(4097, ' ')).refusal, "message over 4096 bytes");
}

// The steps share one state and build on each other, so their order matters: each expectation
// holds for what the earlier accepted messages left behind.
TEST(WebControl, AppliesControlsToTheListeningState) {
  const capture_band band{100000000, 4000000};  // usable: |offset| + rate/2 <= 1.6 MHz
  auto control = [](const char* text) {
    const control_reading r = read_control(text);
    EXPECT_TRUE(r.ok) << text;
    return r.message;
  };
  listening_state s;
  EXPECT_EQ(apply_control(s, control(R"({"type":"tune","frequency":100000000})"), band),
            "not listening");
  EXPECT_EQ(apply_control(s, control(R"({"type":"stop"})"), band), "not listening");
  EXPECT_EQ(apply_control(s,
                          control(R"({"type":"listen","frequency":101700000,"mode":"nbfm",)"
                                  R"("bandwidth":12500,"squelch":null})"),
                          band),
            "frequency 101700000 Hz is outside the usable band for this channel");
  EXPECT_FALSE(s.on);
  // The offset of 1.5 MHz leaves 100 kHz for half the channel rate. The refused listen above had
  // an offset of 1.7 MHz, too far out at any rate.
  EXPECT_EQ(apply_control(s,
                          control(R"({"type":"listen","frequency":101500000,"mode":"nbfm",)"
                                  R"("bandwidth":12500,"squelch":-50})"),
                          band),
            "");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.frequency, 101500000);
  EXPECT_EQ(*s.squelch, -50);
  // Broadcast FM's 240 kHz channel does not fit where the narrow one did.
  EXPECT_NE(apply_control(s, control(R"({"type":"mode","mode":"wfm"})"), band), "");
  // Half of 240 kHz is 120 kHz, and 1.5 + 0.12 MHz passes the 1.6 MHz limit. A refused change must
  // leave the state as it was.
  EXPECT_EQ(s.mode, dsp::listen_mode::nbfm);
  // A mode whose range leaves out the bandwidth takes its own default.
  EXPECT_EQ(apply_control(s, control(R"({"type":"mode","mode":"usb"})"), band), "");
  EXPECT_EQ(s.bandwidth, 2800);
  // The reader accepts this message because it carries no mode to check against; the range is
  // applied here, from the mode in the state. The next line shows that the upper limit itself is
  // allowed.
  EXPECT_EQ(apply_control(s, control(R"({"type":"bandwidth","bandwidth":5000})"), band),
            "bandwidth 5000 Hz outside usb's 1500 to 4000 Hz");
  EXPECT_EQ(apply_control(s, control(R"({"type":"bandwidth","bandwidth":4000})"), band), "");
  EXPECT_EQ(apply_control(s, control(R"({"type":"squelch","squelch":null})"), band), "");
  EXPECT_FALSE(s.squelch);
  // As far below the centre as the earlier channel was above it: the size of the offset counts,
  // not its sign.
  EXPECT_EQ(apply_control(s, control(R"({"type":"tune","frequency":98500000})"), band), "");
  // Comparing plain text works because nlohmann's default object keeps its keys sorted. An unset
  // squelch is written as null.
  EXPECT_EQ(
      listening_json(s),
      R"({"bandwidth":4000,"frequency":98500000,"mode":"usb","squelch":null,"type":"listening"})");
  EXPECT_EQ(apply_control(s, control(R"({"type":"stop"})"), band), "");
  EXPECT_FALSE(s.on);
}

TEST(WebControl, StateMessages) {
  status_figures f{100000000, 20000000, 24, 24, 1, 3, 12.34};
  // Both sides are parsed, so key order and spacing do not matter. The load of 12.34 is sent with
  // one decimal.
  EXPECT_EQ(nlohmann::json::parse(status_json(f)),
            nlohmann::json::parse(R"({"type":"status","centre":100000000,"rate":20000000,)"
                                  R"("gains":{"lna":24,"vga":24,"amp":1},"blocks_dropped":3,)"
                                  R"("cpu":12.3})"));
  // The spectrum member must not appear in the list below; the other two keep their order.
  const std::vector<member_summary> members = {{"spectrum", "", 100000000, 0},
                                               {"client", "127.0.0.1:4000", 99000000, 2048000},
                                               {"listener", "127.0.0.1:4001", 101000000, 24000}};
  EXPECT_EQ(
      nlohmann::json::parse(channels_json(members)),
      nlohmann::json::parse(
          R"({"type":"channels","items":[)"
          R"({"kind":"client","address":"127.0.0.1:4000","centre":99000000,"rate":2048000},)"
          R"({"kind":"listener","address":"127.0.0.1:4001","centre":101000000,"rate":24000}]})"));
  // The byte ff is never valid UTF-8, and nlohmann's dump throws on it by default. The message
  // must carry the replacement character U+FFFD instead.
  EXPECT_EQ(nlohmann::json::parse(error_json("not \xff JSON"))["message"], "not \xef\xbf\xbd JSON");
}

TEST(WebRows, AtLeastTenRowsASecondOfCaptureEncodedOnceEach) {
  for (int64_t rate : {2000000, 4000000, 10000000, 20000000}) {
    dsp::bank_layout layout;
    ASSERT_TRUE(dsp::design_bank_layout(layout, rate, false));
    spectrum_member m;
    std::vector<shared_frame> rows;
    ASSERT_TRUE(prepare_spectrum(m, layout, {100000000, rate},
                                 [&](shared_frame f) { rows.push_back(std::move(f)); }));
    dsp::spectrum_block block;
    // The block is filled once and reused; the loop changes just its sequence, since the number
    // and form of the rows are under test, not their bins.
    dsp::make_spectrum_block(layout, block);
    // One second of the capture's blocks.
    const int64_t blocks = rate / layout.advance;
    // The division drops a part block, so slightly less than a second may run, and ten rows are
    // still required.
    for (int64_t b = 0; b < blocks; ++b) {
      block.sequence = b;
      m.run_block(block);
    }
    EXPECT_GE(rows.size(), 10u) << rate;
    EXPECT_LE(rows.size(), 25u) << rate;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::vector<uint8_t>& r = *rows[i];
      // An assertion that stops the test, because the next line reads bytes inside the row.
      ASSERT_EQ(r.size(), 20u + 1024u);
      // Rows are numbered from 0 without gaps, independently of the block sequence. The low two
      // bytes are enough for so few rows.
      EXPECT_EQ(r[4] | r[5] << 8, static_cast<int>(i));  // sequence
    }
  }
}

}  // namespace
}  // namespace quenna
