// The virtual radio's pure stages: scene syntax, settings, WAV reading,
// capture reading and scene synthesis.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "band.h"
#include "capture.h"
#include "iq.h"
#include "scene.h"
#include "settings.h"
#include "wav.h"

namespace {

using namespace vradio;

// ---- helpers -------------------------------------------------------------------

std::string le16(int v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF)};
}
std::string le32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// A 16-bit PCM WAV; frames hold one value per channel. extra goes between the
// format and the data chunks, as LIST chunks do in files from editors.
std::string make_wav(uint32_t rate, int channels, const std::vector<int16_t>& frames,
                     const std::string& extra = "", int bits = 16) {
  std::string fmt = le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) +
                    le16(channels * 2) + le16(bits);
  std::string data;
  for (int16_t v : frames) data += le16(v);
  std::string body = "WAVE" + std::string("fmt ") + le32(uint32_t(fmt.size())) + fmt + extra +
                     "data" + le32(uint32_t(data.size())) + data;
  return "RIFF" + le32(uint32_t(body.size())) + body;
}

struct temp_file {
  std::string path;
  explicit temp_file(const std::string& bytes, const std::string& suffix = ".bin") {
    char name[] = "/tmp/vradio-synth-XXXXXX";
    int fd = mkstemp(name);
    ::close(fd);
    path = std::string(name) + suffix;
    std::filesystem::rename(name, path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~temp_file() { std::filesystem::remove(path); }
};

scene must_parse(const std::string& text) {
  scene s;
  std::string error;
  EXPECT_TRUE(parse_scene(text, s, error)) << text << ": " << error;
  return s;
}

// Through the baseband filter the library sets for the rate; filter 0 is an
// ideal band.
std::vector<int8_t> render(const scene& s, double tuned, double rate, size_t samples,
                           std::optional<uint32_t> filter = std::nullopt) {
  scene_state st;
  reset_scene_state(s, st);
  std::vector<int8_t> out(2 * samples);
  render_scene(s, st, tuned, rate, filter ? *filter : filter_for_rate(rate), out.data(), samples);
  return out;
}

// ---- scene syntax ----------------------------------------------------------------

TEST(SceneSyntax, ReadsElementsKeysAndDefaults) {
  scene s = must_parse(
      "fm:freq=100.1M,tone=1k+2.5k,dev=75k,level=0.25;noise;"
      "am:freq=7G,depth=0.8,from=1.5,until=2;wavam:freq=3k,file=a.wav,loop=1;");
  ASSERT_EQ(s.elements.size(), 4u);
  const auto& fm = s.elements[0];
  EXPECT_EQ(fm.kind, element_kind::fm);
  EXPECT_DOUBLE_EQ(fm.freq, 100.1e6);
  EXPECT_EQ(fm.tones, (std::vector<double>{1000, 2500}));
  EXPECT_DOUBLE_EQ(fm.dev, 75000);
  EXPECT_DOUBLE_EQ(fm.level, 0.25);
  EXPECT_EQ(s.elements[1].kind, element_kind::noise);
  EXPECT_DOUBLE_EQ(s.elements[1].level, 0.05);  // noise is quieter by default
  const auto& am = s.elements[2];
  EXPECT_DOUBLE_EQ(am.freq, 7e9);
  EXPECT_DOUBLE_EQ(am.depth, 0.8);
  EXPECT_DOUBLE_EQ(am.level, 0.5);
  EXPECT_EQ(am.tones, (std::vector<double>{1000}));
  EXPECT_DOUBLE_EQ(am.from, 1.5);
  EXPECT_DOUBLE_EQ(am.until, 2);
  EXPECT_EQ(s.elements[3].file, "a.wav");
  EXPECT_TRUE(s.elements[3].loop);
  EXPECT_DOUBLE_EQ(s.elements[3].freq, 3000);
}

TEST(SceneSyntax, RefusesWhatItCannotMean) {
  struct row {
    const char* text;  // input:
    const char* says;  // verify: part of the reason
  };
  const row rows[] = {
      {"", "no elements"},
      {";;", "no elements"},
      {"beacon:freq=1M", "unknown kind 'beacon'"},
      {"fm:tone=1k", "fm needs freq="},
      {"fm:freq=1M,depth=0.5", "fm has no key 'depth'"},
      {"noise:freq=1M", "noise has no key 'freq'"},
      {"fm:freq=1M,freq=2M", "given twice"},
      {"fm:freq=1M,tone", "'tone' is not KEY=VALUE"},
      {"fm:freq=1X", "freq=1X"},
      {"fm:freq=-5M", "freq=-5M"},
      {"fm:freq=1M,tone=1k+", "tone=1k+"},
      {"fm:freq=1M,tone=0", "tone=0"},
      {"am:freq=1M,depth=1.5", "depth=1.5"},
      {"carrier:freq=1M,level=-1", "level=-1"},
      {"carrier:freq=1M,from=2,until=1", "until must come after from"},
      {"wavfm:freq=1M", "wavfm needs file="},
      {"wavfm:freq=1M,file=a.wav,loop=yes", "loop=yes"},
      {"carrier:freq=1M;fm:freq=2M,dev=x", "scene element 2 'fm:freq=2M,dev=x'"},
  };
  for (const auto& r : rows) {
    scene s;
    std::string error;
    EXPECT_FALSE(parse_scene(r.text, s, error)) << r.text;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.text << " gave: " << error;
  }
}

// ---- settings -------------------------------------------------------------------

TEST(Settings, DefaultsWhenNothingIsSet) {
  radio_settings s;
  std::string error;
  ASSERT_TRUE(parse_settings({}, s, error)) << error;
  EXPECT_EQ(s.source.kind, source_kind::silence);
  EXPECT_EQ(s.block_bytes, 262144);
  EXPECT_EQ(s.speed, 1);
  EXPECT_FALSE(s.speed_max);
  EXPECT_FALSE(s.stop_after.has_value());
  EXPECT_FALSE(s.no_device);
  EXPECT_EQ(s.board_id, 2);
  EXPECT_EQ(s.firmware, "2022.09.1");
  EXPECT_TRUE(s.valid_lengths.empty());
  EXPECT_EQ(s.serials, std::vector<std::string>{"0000000000000000088869dc2d8c1c1f"});
}

TEST(Settings, ReadsEveryVariable) {
  radio_settings s;
  std::string error;
  ASSERT_TRUE(parse_settings({{"VRADIO_SOURCE", "file:/x/capture.cu8"},
                              {"VRADIO_LOOP", "1"},
                              {"VRADIO_BLOCK_BYTES", "1000"},
                              {"VRADIO_SPEED", "2.5"},
                              {"VRADIO_LOG", "/tmp/log"},
                              {"VRADIO_CAPTURE", "/tmp/cap"},
                              {"VRADIO_FAIL", "hackrf_set_freq:2:-1000,hackrf_open:*:-5"},
                              {"VRADIO_STOP_AFTER", "0"},
                              {"VRADIO_NO_DEVICE", "1"},
                              {"VRADIO_BOARD_ID", "255"},
                              {"VRADIO_FIRMWARE", "git-1234"},
                              {"VRADIO_VALID_LENGTHS", "1000,0,2"},
                              {"VRADIO_SERIALS",
                               "0000000000000000457863c8234e1e5f,"
                               "00000000000000000000000000000002"}},
                             s, error))
      << error;
  EXPECT_EQ(s.source.kind, source_kind::file);
  EXPECT_EQ(s.source.path, "/x/capture.cu8");
  EXPECT_TRUE(s.source.file_unsigned);  // from the .cu8 name
  EXPECT_TRUE(s.source.loop);
  EXPECT_EQ(s.block_bytes, 1000);
  EXPECT_DOUBLE_EQ(s.speed, 2.5);
  EXPECT_EQ(s.log_path, "/tmp/log");
  EXPECT_EQ(s.capture_path, "/tmp/cap");
  ASSERT_EQ(s.failures.size(), 2u);
  EXPECT_EQ(s.failures[0].name, "hackrf_set_freq");
  EXPECT_EQ(s.failures[0].nth, 2u);
  EXPECT_FALSE(s.failures[0].every_call);
  EXPECT_EQ(s.failures[0].code, -1000);
  EXPECT_TRUE(s.failures[1].every_call);
  EXPECT_EQ(s.failures[1].code, -5);
  EXPECT_EQ(s.stop_after, 0u);
  EXPECT_TRUE(s.no_device);
  EXPECT_EQ(s.board_id, 255);
  EXPECT_EQ(s.firmware, "git-1234");
  EXPECT_EQ(s.valid_lengths, (std::vector<int>{1000, 0, 2}));
  EXPECT_EQ(s.serials, (std::vector<std::string>{"0000000000000000457863c8234e1e5f",
                                                 "00000000000000000000000000000002"}));

  ASSERT_TRUE(
      parse_settings({{"VRADIO_SOURCE", "pair:-128,127"}, {"VRADIO_SPEED", "max"}}, s, error));
  EXPECT_EQ(s.source.kind, source_kind::pair);
  EXPECT_EQ(s.source.pair_i, -128);
  EXPECT_EQ(s.source.pair_q, 127);
  EXPECT_TRUE(s.speed_max);

  // The format setting wins over the name.
  ASSERT_TRUE(
      parse_settings({{"VRADIO_SOURCE", "file:a.cu8"}, {"VRADIO_FILE_FORMAT", "s8"}}, s, error));
  EXPECT_FALSE(s.source.file_unsigned);
  ASSERT_TRUE(parse_settings({{"VRADIO_SOURCE", "file:a.cs8"}}, s, error));
  EXPECT_FALSE(s.source.file_unsigned);
}

TEST(Settings, RefusesBadValues) {
  struct row {
    const char* name;   // input:
    const char* value;  //
    const char* says;   // verify: part of the reason
  };
  const row rows[] = {
      {"VRADIO_SORCE", "silence", "VRADIO_SORCE is not a setting"},
      {"VRADIO_SOURCE", "noise", "not silence, pair:I,Q"},
      {"VRADIO_SOURCE", "pair:1", "pair takes two signed bytes"},
      {"VRADIO_SOURCE", "pair:128,0", "pair takes two signed bytes"},
      {"VRADIO_SOURCE", "file:", "needs a file name"},
      {"VRADIO_SOURCE", "scene:fm:tone=1k", "fm needs freq="},
      {"VRADIO_FILE_FORMAT", "cu8", "takes s8 or u8"},
      {"VRADIO_LOOP", "yes", "takes 0 or 1"},
      {"VRADIO_BLOCK_BYTES", "1001", "even number of bytes"},
      {"VRADIO_BLOCK_BYTES", "0", "even number of bytes"},
      {"VRADIO_BLOCK_BYTES", "4k", "even number of bytes"},
      {"VRADIO_SPEED", "0", "above 0"},
      {"VRADIO_SPEED", "fast", "above 0"},
      {"VRADIO_FAIL", "hackrf_set_freq:0:-5", "not NAME:N:CODE"},
      {"VRADIO_FAIL", "hackrf_set_freq:1", "not NAME:N:CODE"},
      {"VRADIO_FAIL", "hackrf_set_freq:1:oops", "not NAME:N:CODE"},
      {"VRADIO_FAIL", "hackrf_error_name:1:-5", "not a radio call that returns a result code"},
      {"VRADIO_HANG", "hackrf_close:1:0", "not NAME:N:SECONDS"},
      {"VRADIO_HANG", "hackrf_close:1:3601", "not NAME:N:SECONDS"},
      {"VRADIO_HANG", "hackrf_close:1:-5", "not NAME:N:SECONDS"},
      {"VRADIO_HANG", "hackrf_close:x:5", "not NAME:N:SECONDS"},
      {"VRADIO_HANG", "hackrf_error_name:1:5", "not a radio call that returns a result code"},
      {"VRADIO_STOP_AFTER", "-1", "number of blocks"},
      {"VRADIO_NO_DEVICE", "true", "takes 0 or 1"},
      {"VRADIO_BOARD_ID", "256", "takes a byte"},
      {"VRADIO_SERIALS", "457863c8234e1e5f", "'457863c8234e1e5f' is not a serial number"},
      {"VRADIO_SERIALS", "0000000000000000457863C8234E1E5F", "32 lower-case hex digits"},
      {"VRADIO_SERIALS", "0000000000000000457863c8234e1e5g", "32 lower-case hex digits"},
      {"VRADIO_SERIALS", "0000000000000000457863c8234e1e5f0", "32 lower-case hex digits"},
      {"VRADIO_SERIALS", "00000000000000000000000000000001,,00000000000000000000000000000002",
       "'' is not a serial number"},
      {"VRADIO_SERIALS", "00000000000000000000000000000001,00000000000000000000000000000001",
       "00000000000000000000000000000001 is given twice"},
      {"VRADIO_SERIALS",
       "00000000000000000000000000000000,00000000000000000000000000000001,"
       "00000000000000000000000000000002,00000000000000000000000000000003,"
       "00000000000000000000000000000004,00000000000000000000000000000005,"
       "00000000000000000000000000000006,00000000000000000000000000000007,"
       "00000000000000000000000000000008,00000000000000000000000000000009,"
       "0000000000000000000000000000000a,0000000000000000000000000000000b,"
       "0000000000000000000000000000000c,0000000000000000000000000000000d,"
       "0000000000000000000000000000000e,0000000000000000000000000000000f,"
       "00000000000000000000000000000010",
       "at most 16 radios"},
      {"VRADIO_VALID_LENGTHS", "262144,1001", "'1001' is not an even number of bytes"},
      {"VRADIO_VALID_LENGTHS", "262146", "from 0 to the transfer size (262144)"},
      {"VRADIO_VALID_LENGTHS", "-2", "'-2' is not an even number"},
      {"VRADIO_VALID_LENGTHS", "100,,100", "'' is not an even number"},
      {"VRADIO_VALID_LENGTHS", "0,0", "needs a length above 0"},
  };
  for (const auto& r : rows) {
    radio_settings s;
    std::string error;
    EXPECT_FALSE(parse_settings({{r.name, r.value}}, s, error)) << r.name << "=" << r.value;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.name << "=" << r.value << ": " << error;
  }
}

// ---- WAV ------------------------------------------------------------------------

TEST(Wav, KeepsTheFirstChannelAndSkipsUnknownChunks) {
  std::string list = "LIST" + le32(5) + "INFOx" + std::string(1, '\0');  // odd size, padded
  std::string bytes = make_wav(22050, 2, {100, -1, -32768, -1, 32767, -1}, list);
  wav_audio a;
  std::string error;
  ASSERT_TRUE(parse_wav(bytes, a, error)) << error;
  EXPECT_EQ(a.rate, 22050);
  EXPECT_EQ(a.samples, (std::vector<float>{100 / 32768.0f, -1.0f, 32767 / 32768.0f}));
}

TEST(Wav, RefusesWhatItCannotPlay) {
  struct row {
    std::string bytes;  // input:
    const char* says;   // verify:
  };
  const row rows[] = {
      {"RIFF\0\0\0\0AVI ", "not a RIFF/WAVE file"},
      {make_wav(8000, 1, {1, 2}, "", 8), "only 16-bit integer PCM"},
      {make_wav(8000, 1, {}).substr(0, 36), "no data chunk"},
  };
  for (const auto& r : rows) {
    wav_audio a;
    std::string error;
    EXPECT_FALSE(parse_wav(r.bytes, a, error));
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
  }
}

// ---- captures -------------------------------------------------------------------

TEST(Capture, UnsignedBytesBecomeSigned) {
  // input: offset-128 bytes; verify: the same values minus 128, as two's complement
  std::vector<uint8_t> bytes = {0, 1, 127, 128, 129, 255};
  convert_u8_to_s8(bytes.data(), bytes.size());
  std::vector<int8_t> as_signed(bytes.begin(), bytes.end());
  EXPECT_EQ(as_signed, (std::vector<int8_t>{-128, -127, -1, 0, 1, 127}));
}

// Reads the whole source in blocks of block bytes; the lengths of the blocks
// and the bytes, stopping at at_end or after limit bytes.
std::vector<size_t> read_all(capture_reader& r, size_t block, size_t limit,
                             std::vector<uint8_t>& bytes) {
  std::vector<size_t> lengths;
  std::vector<uint8_t> buffer(block);
  for (;;) {
    fill_result got = read_capture(r, buffer.data(), block);
    lengths.push_back(got.bytes);
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + long(got.bytes));
    if (got.at_end || bytes.size() >= limit) break;
  }
  return lengths;
}

TEST(Capture, BlocksEndShortOrLoopSeamlessly) {
  std::string ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct row {
    std::string file;  // input:
    bool loop;
    size_t block;
    std::vector<size_t> lengths;  // verify: transfer lengths
    std::vector<uint8_t> bytes;   //         and the bytes delivered
  };
  const row rows[] = {
      {ten, false, 4, {4, 4, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {ten, false, 5, {4, 4, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // odd request: whole pairs
      {ten, false, 10, {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},      // exact: ends with the block
      {ten + char(10), false, 4, {4, 4, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // odd byte left out
      {"", false, 4, {0}, {}},
      {"", true, 4, {0}, {}},
      {ten, true, 4, {4, 4, 4, 4, 4, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1,
                                          2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3}},
      {ten, true, 16, {16, 16}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5,
                                 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}},
  };
  for (const auto& r : rows) {
    temp_file f(r.file);
    capture_reader reader;
    std::string error;
    ASSERT_TRUE(open_capture(f.path, false, r.loop, reader, error)) << error;
    std::vector<uint8_t> bytes;
    auto lengths = read_all(reader, r.block, r.bytes.size(), bytes);
    SCOPED_TRACE("file of " + std::to_string(r.file.size()) + " bytes, block " +
                 std::to_string(r.block) + (r.loop ? ", looped" : ""));
    EXPECT_EQ(lengths, r.lengths);
    EXPECT_EQ(bytes, r.bytes);
  }
}

TEST(Capture, OpenNamesTheMissingFile) {
  capture_reader reader;
  std::string error;
  EXPECT_FALSE(open_capture("/nonexistent/x.cu8", true, false, reader, error));
  EXPECT_NE(error.find("/nonexistent/x.cu8"), std::string::npos);
}

// ---- synthesis ------------------------------------------------------------------

TEST(Synthesis, OutputDoesNotDependOnHowTheStreamIsCut) {
  temp_file wav(make_wav(8000, 1, {0, 16000, -16000, 32767, -32768, 5, 9000}), ".wav");
  scene s = must_parse(
      "fm:freq=100.05M,tone=700+1.3k,dev=4k,level=0.2;am:freq=99.8M,tone=450,depth=0.7;"
      "usb:freq=100.2M,tone=1k+3k,level=0.1;lsb:freq=99.9M,tone=2k,level=0.1;"
      "carrier:freq=100.3M,level=0.1,from=0.0010005,until=0.0030001;"
      "wavfm:freq=100.1M,file=" +
      wav.path + ",loop=1,dev=10k,level=0.1;wavam:freq=99.95M,file=" + wav.path +
      ",level=0.1;noise:level=0.03,from=0.002;noise:level=0.02,until=0.005");
  std::string error;
  ASSERT_TRUE(load_scene_audio(s, error)) << error;
  const double tuned = 100e6, rate = 1e6;
  const size_t total = 7000;
  std::vector<int8_t> whole = render(s, tuned, rate, total);
  // input: where the stream is cut (sample counts); verify: the same bytes
  const std::vector<std::vector<size_t>> cuts = {
      {1, total - 1}, {2047, 1, 4952}, {2048, 2048, 2904}, {999, 1001, 3000, 2000}, {3333, 3667}};
  for (const auto& cut : cuts) {
    scene_state st;
    reset_scene_state(s, st);
    std::vector<int8_t> pieces(2 * total);
    size_t at = 0;
    for (size_t n : cut) {
      render_scene(s, st, tuned, rate, filter_for_rate(rate), pieces.data() + 2 * at, n);
      at += n;
    }
    ASSERT_EQ(at, total);
    EXPECT_EQ(pieces, whole) << "cut after " << cut[0] << " samples";
  }
}

TEST(Synthesis, CarrierSitsAtItsOffsetWithItsLevel) {
  // input: carrier frequency, tuning, rate; verify: offset = freq - tuned
  struct row {
    double freq, tuned, rate;
  };
  const row rows[] = {{100.1e6, 100e6, 1e6}, {99.75e6, 100e6, 2e6}, {433.92e6, 433.9e6, 250e3}};
  for (const auto& r : rows) {
    scene s = must_parse("carrier:freq=" + std::to_string(r.freq) + ",level=0.5");
    auto x = iq::to_samples(render(s, r.tuned, r.rate, 4000));
    EXPECT_NEAR(iq::tone_frequency(x, r.rate), r.freq - r.tuned, r.rate * 1e-5);
    EXPECT_NEAR(iq::rms(x), 0.5 * 127, 0.6);  // constant envelope, rounded to whole steps
  }
}

// ---- the band -------------------------------------------------------------------

TEST(Band, TheRateBringsTheFilterTheLibrarySets) {
  // input: a sample rate; verify: the filter for three quarters of it, rounded
  // down to a bandwidth of the chip, but never below the narrowest.
  struct row {
    double rate;      // input:
    uint32_t filter;  // verify:
  };
  const row rows[] = {
      {8000, 1750000},  {1.008e6, 1750000}, {2e6, 1750000},     {2.4e6, 1750000},
      {3.5e6, 2500000}, {8e6, 6000000},     {10e6, 7000000},    {16e6, 12000000},
      {20e6, 15000000}, {37.3e6, 24000000}, {37.34e6, 1750000}, {1e12, 1750000},
  };
  for (const auto& r : rows) EXPECT_EQ(filter_for_rate(r.rate), r.filter) << r.rate;
}

TEST(Band, TheFirmwareRoundsARequestUp) {
  struct row {
    uint32_t asked;               // input:
    std::optional<uint32_t> set;  // verify: nothing when refused
  };
  const row rows[] = {
      {0, 1750000},         {1750000, 1750000},   {1750001, 2500000},      {5400000, 5500000},
      {27000000, 28000000}, {28000000, 28000000}, {28000001, std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(firmware_filter_bandwidth(r.asked), r.set) << r.asked;
}

TEST(Band, TheSkirtFallsToTheFloorAndStops) {
  // input: offset from the tuning as a share of the corner (half the
  // bandwidth); verify: the response in dB.
  struct row {
    double share;  // input:
    double db;     // verify:
  };
  const row rows[] = {{0, 0},      {0.5, -0.0042}, {1, -3.0103}, {1.5, -17.68},
                      {2, -30.11}, {3.95, -59.66}, {3.99, 0},    {-2, -30.11}};
  for (const auto& r : rows) {
    double gain = filter_gain(r.share * 875000, 1750000);
    if (r.db == 0 && r.share > 1) {
      EXPECT_EQ(gain, 0) << r.share << ": below the floor";
    } else {
      EXPECT_NEAR(20 * std::log10(gain), r.db, 0.01) << r.share;
    }
  }
  EXPECT_EQ(band_gain(500001, 1e6, 0), 0) << "an ideal band ends at rate/2";
  EXPECT_EQ(band_gain(-500000, 1e6, 0), 1);
}

TEST(Synthesis, ElementsOutsideAnIdealBandAreNotReceived) {
  // Just outside ±rate/2, and a sideband whose tone falls outside.
  scene s = must_parse("carrier:freq=100.500001M;fm:freq=99.4M;usb:freq=100.45M,tone=60k");
  auto bytes = render(s, 100e6, 1e6, 2000, 0);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](int8_t b) { return b == 0; }));
}

TEST(Synthesis, TheDeviceFoldsWhatItsFilterPassesBeyondHalfTheRate) {
  // A carrier at each offset, loud enough to arrive at level 0.5 if the filter
  // takes off what it should. input: rate, carrier offset; verify: where it
  // lands and its attenuation in dB, from the fifth-order Butterworth response
  // -10 log10(1 + (f / corner)^10), corner = half the bandwidth set for the
  // rate (1.75 MHz for 1.008 MS/s, 7 MHz for 10 MS/s).
  struct row {
    double rate, offset;  // input:
    double lands, db;     // verify:
  };
  const row rows[] = {
      {1.008e6, 100e3, 100e3, 0},         // deep in the pass band
      {1.008e6, 756e3, -252e3, -0.905},   // 1.008 MHz above a channel at -252 kHz
      {1.008e6, -600e3, 408e3, -0.0987},  // the other side
      {1.008e6, 1.5e6, 492e3, -23.42},    // on the skirt
      {1.008e6, -2.7e6, 324e3, -48.94},   // folded three times
      {10e6, 4e6, 4e6, -6.81},            // inside the band, on the skirt
      {10e6, 6e6, -4e6, -23.42},          // beyond it, folded
      {2.4e6, 1.3e6, -1.1e6, -17.28},     // 2.4 MS/s gets the 1.75 MHz filter too
  };
  for (const auto& r : rows) {
    const double level = 0.5 * std::pow(10, -r.db / 20);
    scene s = must_parse("carrier:freq=" + std::to_string(100e6 + r.offset) +
                         ",level=" + std::to_string(level));
    auto x = iq::to_samples(render(s, 100e6, r.rate, 20000));
    EXPECT_NEAR(iq::tone_frequency(x, r.rate), r.lands, r.rate * 1e-4) << r.offset;
    // Samples are whole steps: half a step of rounding error at most.
    EXPECT_NEAR(iq::rms(x), 0.5 * 127, 0.6) << r.offset;
    // The ideal band drops everything beyond rate/2 and takes nothing off the rest.
    auto ideal = iq::to_samples(render(s, 100e6, r.rate, 20000, 0));
    if (std::abs(r.offset) > r.rate / 2)
      EXPECT_EQ(iq::rms(ideal), 0) << r.offset;
    else
      EXPECT_GE(iq::rms(ideal), iq::rms(x) - 0.6) << r.offset;
  }
}

TEST(Synthesis, SignalsBelowTheFilterFloorAreNotReceived) {
  // At 1.008 MS/s (corner 875 kHz) the response falls below -60 dB beyond 3.48
  // MHz; a sideband by its tone.
  scene s = must_parse(
      "carrier:freq=103.6M,level=1;am:freq=96.4M,level=1;"
      "usb:freq=96.2M,tone=200k,level=1");
  auto bytes = render(s, 100e6, 1.008e6, 4000);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](int8_t b) { return b == 0; }));
}

TEST(Synthesis, SidebandsAreTonesBesideTheirFrequency) {
  // input: kind; verify: a single tone at freq + tone (usb) or freq - tone (lsb)
  for (std::string kind : {"usb", "lsb"}) {
    scene s = must_parse(kind + ":freq=100.01M,tone=1500,level=0.4");
    auto x = iq::to_samples(render(s, 100e6, 250e3, 5000));
    double expected = 10000 + (kind == "usb" ? 1500 : -1500);
    EXPECT_NEAR(iq::tone_frequency(x, 250e3), expected, 0.5) << kind;
    EXPECT_NEAR(iq::rms(x), 0.4 * 127, 0.6) << kind;
  }
}

TEST(Synthesis, AmEnvelopeSwingsBetweenItsBounds) {
  // Envelope level * (1 + depth * sin) / (1 + depth): peak = level,
  // trough = level * (1 - depth) / (1 + depth).
  scene s = must_parse("am:freq=100M,tone=1k,depth=0.6,level=0.8");
  auto x = iq::to_samples(render(s, 100e6, 1e6, 5000));
  double top = 0, bottom = 1e9;
  for (auto v : x) top = std::max(top, std::abs(v)), bottom = std::min(bottom, std::abs(v));
  EXPECT_NEAR(top, 0.8 * 127, 1.0);
  EXPECT_NEAR(bottom, 0.8 * 127 * 0.4 / 1.6, 1.0);
}

TEST(Synthesis, FmDeviatesByDevAtTheTone) {
  // 0.2 s holds exactly 250 cycles of the tone, so its amplitude reads cleanly.
  scene s = must_parse("fm:freq=100.2M,tone=1250,dev=5k,level=0.6");
  const double rate = 1e6;
  const size_t n = 200000;
  auto f = iq::fm_demodulate(iq::to_samples(render(s, 100e6, rate, n + 1)), rate);
  EXPECT_NEAR(iq::mean(f), 200000, 20);
  for (double& v : f) v -= 200000;
  double amplitude = 2 * std::sqrt(iq::power_at(f, rate, 1250)) / double(n);
  EXPECT_NEAR(amplitude, 5000, 100);
  auto audio = iq::decimate(f, 50);
  EXPECT_NEAR(iq::dominant_frequency(audio, rate / 50, 100, 9000, 10), 1250, 1);
}

TEST(Synthesis, WavFmFollowsTheAudioThenFallsSilentOrLoops) {
  // A WAV holding the constant 0.5 for 10 ms at 8 kHz: the carrier sits at
  // offset + 0.5 * dev while the audio lasts, then at the offset (no loop).
  temp_file wav(make_wav(8000, 1, std::vector<int16_t>(80, 16384)), ".wav");
  const double rate = 100e3;
  for (bool loop : {false, true}) {
    scene s = must_parse("wavfm:freq=100.01M,dev=4k,file=" + wav.path + (loop ? ",loop=1" : ""));
    std::string error;
    ASSERT_TRUE(load_scene_audio(s, error)) << error;
    auto x = iq::to_samples(render(s, 100e6, rate, 2000));  // 20 ms
    std::vector<iq::sample> during(x.begin() + 100, x.begin() + 900);
    std::vector<iq::sample> after(x.begin() + 1100, x.end());
    EXPECT_NEAR(iq::tone_frequency(during, rate), 12000, 5);
    EXPECT_NEAR(iq::tone_frequency(after, rate), loop ? 12000 : 10000, 5) << loop;
  }
}

TEST(Synthesis, AnEmptyWavLeavesTheCarrier) {
  // input: a WAV without samples, looped or not; verify: the unmodulated carrier
  temp_file wav(make_wav(8000, 1, {}), ".wav");
  for (const char* loop : {"0", "1"}) {
    scene s = must_parse("wavam:freq=100.01M,level=0.5,file=" + wav.path + ",loop=" + loop);
    std::string error;
    ASSERT_TRUE(load_scene_audio(s, error)) << error;
    auto x = iq::to_samples(render(s, 100e6, 100e3, 1000));
    EXPECT_NEAR(iq::tone_frequency(x, 100e3), 10000, 1) << "loop=" << loop;
    // The envelope of silent audio: level / (1 + depth), depth 0.5 by default.
    EXPECT_NEAR(iq::rms(x), 0.5 / 1.5 * 127, 0.6) << "loop=" << loop;
  }
}

TEST(Synthesis, FromAndUntilSwitchElementsByStreamTime) {
  // 1 ms of samples at 1 MHz; on from 0.25 ms until 0.5 ms.
  scene s = must_parse("carrier:freq=100M,level=0.5,from=0.00025,until=0.0005");
  auto bytes = render(s, 100e6, 1e6, 1000);
  for (size_t i = 0; i < 1000; ++i) {
    bool on = i >= 250 && i < 500;
    ASSERT_EQ(bytes[2 * i] != 0, on) << "sample " << i;
  }
}

TEST(Synthesis, NoiseHasItsRmsAndNoOffset) {
  scene s = must_parse("noise:level=0.1");
  auto x = iq::to_samples(render(s, 100e6, 1e6, 200000));
  EXPECT_NEAR(iq::rms(x), 0.1 * 127, 0.2);
  iq::sample sum = 0;
  for (auto v : x) sum += v;
  EXPECT_NEAR(std::abs(sum) / double(x.size()), 0, 0.1);
}

TEST(Synthesis, LoudScenesClampInsteadOfWrapping) {
  scene s = must_parse("carrier:freq=100M,level=3");
  auto bytes = render(s, 100e6, 1e6, 10);  // phase 0: I = 3 full scales, Q = 0
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(bytes[2 * i], 127);
    EXPECT_EQ(bytes[2 * i + 1], 0);
  }
  scene t = must_parse("carrier:freq=100.25M,level=3");  // quarter turns: 127, 127, -128, -128
  auto turns = render(t, 100e6, 1e6, 4);
  EXPECT_EQ(turns, (std::vector<int8_t>{127, 0, 0, 127, -128, 0, 0, -128}));
  // Half a turn a sample (an offset of rate/2 is still received): I is
  // ±0.5 × 127 = ±63.5, which rounds away from zero to ±64. The ideal band,
  // since the device's filter takes a hair off at 500 kHz, and the rounding
  // of exactly half a step is what is checked.
  scene h = must_parse("carrier:freq=100.5M,level=0.5");
  EXPECT_EQ(render(h, 100e6, 1e6, 4, 0), (std::vector<int8_t>{64, 0, -64, 0, 64, 0, -64, 0}));
}

}  // namespace
