// What brisel makes of what the virtual radio receives: raw I/Q against an
// independent computation, squelch, scanning, FM tones, and a real decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;
using testsupport::read_s16;

namespace {

// Raw output computed from the delivered signed bytes: each byte centred
// (s + 128 - 128 = s), the pairs of every block turned by 1, j, -1, -j from its
// start, where a negation is the byte complement (-v - 1), then summed in
// groups of `oversampling` pairs that carry over into the next block.
std::vector<int16_t> expected_raw(const std::vector<int8_t>& delivered, size_t block_bytes,
                                  size_t slot_bytes, int oversampling) {
  std::vector<int16_t> out;
  int32_t sum_i = 0, sum_q = 0;
  int count = 0;
  for (size_t start = 0; start < delivered.size(); start += block_bytes) {
    size_t used = std::min({block_bytes, slot_bytes, delivered.size() - start});
    for (size_t k = 0; 2 * k + 1 < used; ++k) {
      int32_t i = delivered[start + 2 * k], q = delivered[start + 2 * k + 1];
      int32_t ri = i, rq = q;
      switch (k % 4) {
        case 1:
          ri = -q - 1;
          rq = i;
          break;
        case 2:
          ri = -i - 1;
          rq = -q - 1;
          break;
        case 3:
          ri = q;
          rq = -i - 1;
          break;
        default:
          break;
      }
      sum_i += ri;
      sum_q += rq;
      if (++count == oversampling) {
        out.push_back(static_cast<int16_t>(sum_i));
        out.push_back(static_cast<int16_t>(sum_q));
        sum_i = sum_q = 0;
        count = 0;
      }
    }
  }
  return out;
}

// Blocks are delivered in real time or a little faster, so that the program
// never misses one and its output can be compared value for value.
TEST(BriselSignal, RawOutputMatchesTheDeliveredBytes) {
  struct row {
    const char* block_bytes;  // input:
    size_t block_count;
    const char* speed;
  };
  const row rows[] = {
      {"262144", 5, "1"},
      {"100002", 8, "1"},   // blocks that end inside a group of four pairs
      {"1114112", 3, "2"},  // larger than the 1 MiB slot: the excess is dropped
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    const std::string capture = t.dir.file("delivered.s8");
    auto result = t.run({"-R", "-f", "100M", "-f", "100.2M", "-t", "-1", "-l", "2000000000", t.out},
                        {{"VRADIO_SOURCE", "scene:noise:level=0.3;carrier:freq=100.1M,level=0.2"},
                         {"VRADIO_BLOCK_BYTES", r.block_bytes},
                         {"VRADIO_STOP_AFTER", std::to_string(r.block_count)},
                         {"VRADIO_SPEED", r.speed},
                         {"VRADIO_CAPTURE", capture}});
    EXPECT_EQ(result.exit_code, 1) << r.block_bytes;  // the stream stopped by itself
    EXPECT_EQ(result.err.find("Read "), std::string::npos) << "raw mode prints no block lines";
    const size_t block = std::stoul(r.block_bytes);
    std::vector<int8_t> delivered = testsupport::read_s8(capture);
    ASSERT_EQ(delivered.size(), block * r.block_count);
    std::vector<int16_t> expected = expected_raw(delivered, block, 1048576, 42);
    std::vector<int16_t> written = read_s16(t.out);
    // The last block may arrive as the run shuts down; all before it are there.
    std::vector<int16_t> all_but_last = expected_raw(
        std::vector<int8_t>(delivered.begin(), delivered.end() - static_cast<long>(block)), block,
        1048576, 42);
    ASSERT_GE(written.size(), all_but_last.size()) << r.block_bytes;
    ASSERT_LE(written.size(), expected.size()) << r.block_bytes;
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin())) << r.block_bytes;
    // Raw mode never hops, although every block is under this squelch level.
    EXPECT_EQ(testsupport::calls_named(t.calls(), "hackrf_set_freq").size(), 1u);
  }
}

// Every delivered byte 0 (the radio's centre) is a quiet block at -l 16 (its
// deviations are 16 and 15 or 16), and a loud one at -l 15.
TEST(BriselSignal, SquelchMutesAfterTheDelay) {
  struct row {
    const char* level;  // input:
    bool mutes;         // verify:
  };
  const row rows[] = {{"16", true}, {"15", false}};
  for (const row& r : rows) {
    brisel_test_dir t;
    testsupport::process p(t.argv({"-l", r.level, "-f", "100M", t.out}),
                           t.env({{"VRADIO_SPEED", "8"}}), t.stdout_file, t.err);
    const size_t enough = static_cast<size_t>(samples_after_blocks(24));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(t.out).size() / 2 >= enough; }, 60s));
    p.interrupt();
    ASSERT_TRUE(p.wait_for(60s));
    EXPECT_EQ(p.exit_code(), 0);
    std::vector<int16_t> audio = read_s16(t.out);
    ASSERT_GE(audio.size(), enough);
    // The demodulated quiet channel: +248 and -248 alternating.
    size_t first_muted = audio.size();
    for (size_t i = 1; i < audio.size(); ++i) {
      if (audio[i] == 0) {
        first_muted = i;
        break;
      }
      ASSERT_EQ(std::abs(audio[i]), 248) << i;
    }
    if (!r.mutes) {
      EXPECT_EQ(first_muted, audio.size());
      continue;
    }
    // 20 blocks of 3120 or 3121 samples pass, then everything is zero.
    EXPECT_GE(first_muted, 20u * 3120);
    EXPECT_LE(first_muted, 20u * 3121 + 1);
    EXPECT_TRUE(std::all_of(audio.begin() + static_cast<long>(first_muted), audio.end(),
                            [](int16_t v) { return v == 0; }));
  }
}

TEST(BriselSignal, NegativeDelayEndsTheRunOnSilence) {
  brisel_test_dir t;
  auto result = t.run({"-l", "16", "-t", "-5", "-f", "100M", t.out}, {{"VRADIO_SPEED", "4"}});
  EXPECT_EQ(result.exit_code, 0);
  const std::string end = "\nUser cancel, exiting...\n";
  ASSERT_GE(result.err.size(), end.size());
  EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end);
  std::vector<int16_t> audio = read_s16(t.out);
  // Five blocks as demodulated, the sixth muted, then the end.
  ASSERT_GE(audio.size(), 6u * 3120);
  ASSERT_LE(audio.size(), 6u * 3121);
  size_t loud = 1;
  while (loud < audio.size() && audio[loud] != 0) ++loud;
  EXPECT_GE(loud, 5u * 3120);
  EXPECT_LE(loud, 5u * 3121 + 1);
  EXPECT_TRUE(std::all_of(audio.begin() + static_cast<long>(loud), audio.end(),
                          [](int16_t v) { return v == 0; }));
}

// Three channels, a tone on the last one for the first three seconds: the
// scanner hops 0 -> 1 -> 2, stays while the tone lasts, then goes on 2 -> 0.
TEST(BriselSignal, ScannerSettlesOnTheActiveChannel) {
  brisel_test_dir t;
  testsupport::process p(
      t.argv({"-l", "200", "-t", "0", "-f", "100M", "-f", "100.5M", "-f", "101M", t.out}),
      t.env(
          {{"VRADIO_SOURCE", "scene:fm:freq=101M,tone=1k,dev=3k,until=3"}, {"VRADIO_SPEED", "2"}}),
      t.stdout_file, t.err);
  auto set_freq = [&] {
    return testsupport::calls_named(testsupport::read_lines(t.log), "hackrf_set_freq");
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return set_freq().size() >= 7; }, 90s));
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.exit_code(), 0);
  std::vector<std::string> tuned = set_freq();
  const std::string captures[] = {"100252000", "100752000", "101252000"};
  for (size_t i = 0; i < tuned.size(); ++i)
    EXPECT_EQ(tuned[i], "hackrf_set_freq(" + captures[i % 3] + ") = 0") << i;

  // While settled, the tone at 3 kHz deviation: 3000 / 24000 x 32768 = 4096.
  std::vector<int16_t> audio = read_s16(t.out);
  std::vector<double> loud;
  for (int16_t v : audio)
    if (std::abs(v) > 1000) loud.push_back(v);
  EXPECT_GE(loud.size(), 10u * 3120 / 2) << "ten blocks of tone";
  std::vector<double> x = testsupport::to_double(audio);
  EXPECT_NEAR(testsupport::dominant_frequency(x, 24000), 1000, 5);
}

// As fast as the program takes blocks, the radio is always capturing the next
// block when it is retuned; that block belongs to the previous channel and must
// not send the scanner on from the active one.
TEST(BriselSignal, ScannerJudgesOnlyBlocksCapturedAfterTheHop) {
  brisel_test_dir t;
  // An ideal band: through the device's filter the station at 101 MHz, 1 MHz
  // above the first channel, folds onto that channel at the 1.008 MS/s capture
  // and holds the scan there. This test is about when the scanner judges.
  testsupport::process p(
      t.argv({"-l", "200", "-t", "0", "-f", "100M", "-f", "100.5M", "-f", "101M", t.out}),
      t.env({{"VRADIO_SOURCE", "scene:fm:freq=101M,tone=1k,dev=3k"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_IDEAL_BAND", "1"}}),
      t.stdout_file, t.err);
  const size_t enough = static_cast<size_t>(samples_after_blocks(30));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(t.out).size() / 2 >= enough; }, 90s));
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.exit_code(), 0);
  std::vector<std::string> tuned =
      testsupport::calls_named(testsupport::read_lines(t.log), "hackrf_set_freq");
  ASSERT_EQ(tuned.size(), 3u);
  EXPECT_EQ(tuned.back(), "hackrf_set_freq(101252000) = 0");
}

// A tone at a known deviation: the discriminator gives deviation / rate x
// 32768 at the tone's frequency, with each angle method.
TEST(BriselSignal, FmToneAtKnownDeviation) {
  struct row {
    const char* method;  // input:
    double tone, deviation;
    double min_sinad_db;  // verify:
  };
  // The 8-bit samples limit the library arctangent and the table to about 40 dB;
  // the integer approximation errs by a few per cent of the angle.
  const row rows[] = {
      {"std", 1000, 3000, 35},
      {"fast", 1000, 3000, 20},
      {"lut", 1000, 3000, 35},
      {"std", 2500, 5000, 35},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    char scene[128];
    std::snprintf(scene, sizeof scene, "scene:fm:freq=145.5M,tone=%g,dev=%g", r.tone, r.deviation);
    auto result =
        t.run({"-A", r.method, "-f", "145.5M", t.out},
              {{"VRADIO_SOURCE", scene}, {"VRADIO_STOP_AFTER", "10"}, {"VRADIO_SPEED", "2"}});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    std::vector<int16_t> audio = read_s16(t.out);
    ASSERT_GE(audio.size(), 8u * 3120) << r.method;
    std::vector<double> x = testsupport::to_double(audio);
    x.erase(x.begin(), x.begin() + 100);  // the first sample starts from (0, 0)
    const double amplitude = r.deviation / 24000 * 32768;
    EXPECT_NEAR(testsupport::dominant_frequency(x, 24000), r.tone, 5) << r.method;
    EXPECT_NEAR(testsupport::tone_amplitude(x, 24000, r.tone), amplitude, amplitude * 0.05)
        << r.method;
    EXPECT_GT(testsupport::sinad_db(x, 24000, r.tone), r.min_sinad_db) << r.method;
  }
}

// 16-bit mono PCM WAV.
std::string wav(const std::vector<int16_t>& samples, int rate) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string w = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                  u32(static_cast<uint32_t>(rate)) + u32(static_cast<uint32_t>(rate) * 2) + u16(2) +
                  u16(16) + "data" + u32(data);
  w.append(reinterpret_cast<const char*>(samples.data()), data);
  return w;
}

// Digits as DTMF: 100 ms of each digit's two tones, 100 ms of silence after.
std::vector<int16_t> dtmf(const std::string& digits, int rate) {
  const char keys[] = "123A456B789C*0#D";
  const double rows[] = {697, 770, 852, 941}, columns[] = {1209, 1336, 1477, 1633};
  std::vector<int16_t> out(static_cast<size_t>(rate) / 5, 0);
  for (char d : digits) {
    int k = static_cast<int>(std::string(keys).find(d));
    for (int n = 0; n < rate / 10; ++n) {
      double t = static_cast<double>(n) / rate;
      out.push_back(static_cast<int16_t>(12000 * (std::sin(2 * M_PI * rows[k / 4] * t) +
                                                  std::sin(2 * M_PI * columns[k % 4] * t))));
    }
    out.insert(out.end(), static_cast<size_t>(rate) / 10, 0);
  }
  return out;
}

TEST(BriselSignal, MultimonDecodesDtmfFromTheOutput) {
  const std::string decoder = "/usr/bin/multimon-ng";
  if (access(decoder.c_str(), X_OK) != 0) GTEST_SKIP() << "multimon-ng is not installed";
  brisel_test_dir t;
  const std::string digits = "159#30";
  const std::string tones = t.dir.file("digits.wav");
  testsupport::write_file(tones, wav(dtmf(digits, 22050), 22050));
  auto result = t.run({"-s", "22050", "-f", "145.5M", t.out},
                      {{"VRADIO_SOURCE", "scene:wavfm:freq=145.5M,file=" + tones + ",dev=3k"},
                       // 1.4 s of digits in blocks of 0.13 s, in real time: a missed block
                       // would cut a digit.
                       {"VRADIO_STOP_AFTER", "14"},
                       {"VRADIO_SPEED", "1"}});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // multimon-ng's raw input: signed 16-bit mono at 22050 Hz, as brisel writes.
  auto decoded = testsupport::run({decoder, "-q", "-t", "raw", "-a", "DTMF", t.out}, {}, 60s);
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  std::string heard;
  for (size_t at = decoded.out.find("DTMF: "); at != std::string::npos;
       at = decoded.out.find("DTMF: ", at + 1))
    heard += decoded.out[at + 6];
  EXPECT_EQ(heard, digits) << decoded.out;
}

}  // namespace
