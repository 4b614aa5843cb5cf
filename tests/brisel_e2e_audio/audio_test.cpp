// brisel's demodulators and audio filters end to end: the real program on the
// virtual radio, measured from the audio it writes (strongest tone, SINAD,
// levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::env_list;

struct reception {
  std::vector<double> audio;
  std::string err;
  int exit_code = -1;
};

// Runs brisel until the radio has delivered `blocks` blocks (the stream then
// stops by itself) and returns the audio. The radio runs a few times faster
// than real time: fast enough for a short test, slow enough that the
// demodulation thread takes every block even in a sanitizer build.
reception receive(const std::string& scene, const std::vector<std::string>& options, int blocks) {
  testsupport::temp_dir dir;
  std::vector<std::string> argv = {testsupport::brisel_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir.file("out.raw"));
  const env_list env = testsupport::radio_env({
      {"VRADIO_SOURCE", "scene:" + scene},
      {"VRADIO_SPEED", "4"},
      {"VRADIO_STOP_AFTER", std::to_string(blocks)},
  });
  const testsupport::run_result r = testsupport::run(argv, env, 120s);
  EXPECT_FALSE(r.timed_out);
  // The stream stopping after the blocks ends the run as a radio failure.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  reception result;
  result.err = r.err;
  result.exit_code = r.exit_code;
  result.audio = testsupport::to_double(testsupport::read_s16(dir.file("out.raw")));
  return result;
}

// The audio from `skip` samples on (filter start-up), at most `count`.
std::vector<double> segment(const std::vector<double>& x, size_t skip, size_t count) {
  if (x.size() <= skip) return {};
  return std::vector<double>(x.begin() + static_cast<long>(skip),
                             x.begin() + static_cast<long>(std::min(x.size(), skip + count)));
}

double mean(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v;
  return x.empty() ? 0 : sum / static_cast<double>(x.size());
}

// SINAD of a tone, as the median over windows of one block each, so that one
// disturbed block (a block replaced before it was taken on a loaded machine)
// does not decide the figure.
double median_sinad(const std::vector<double>& x, double rate, double tone, size_t window) {
  std::vector<double> figures;
  for (size_t start = 0; start + window <= x.size(); start += window) {
    figures.push_back(testsupport::sinad_db(segment(x, start, window), rate, tone));
  }
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

void report(const std::string& what, double value, const std::string& unit) {
  std::printf("[ figure   ] %s: %.1f %s\n", what.c_str(), value, unit.c_str());
  ::testing::Test::RecordProperty(what, std::to_string(value));
}

// Samples per radio block: 131072 pairs / input oversampling / -o, times
// output rate / demodulation rate.
constexpr size_t WIDE_BLOCK = 3084;     // -W: 65536 / 4 x 32000 / 170000
constexpr size_t DEFAULT_BLOCK = 3120;  // defaults: 131072 / 42

}  // namespace

TEST(AudioEndToEnd, WideBandFmGives32kHzAudioWithTheTone) {
  // Broadcast-style FM: 75 kHz deviation, 1 kHz tone.
  const reception r = receive("fm:freq=100M,tone=1k,dev=75k", {"-f", "100M", "-W"}, 14);
  ASSERT_NE(r.err.find("Output at 32000 Hz."), std::string::npos) << r.err;
  // About 3084 samples of 32 kHz audio per 96 ms block.
  ASSERT_GE(r.audio.size(), 12 * WIDE_BLOCK) << r.err;
  const std::vector<double> audio = segment(r.audio, 2 * WIDE_BLOCK, 12 * WIDE_BLOCK);
  EXPECT_NEAR(testsupport::dominant_frequency(audio, 32000), 1000, 5);
  const double sinad = median_sinad(audio, 32000, 1000, WIDE_BLOCK);
  report("-W 1 kHz tone SINAD", sinad, "dB");
  EXPECT_GE(sinad, 25);
}

TEST(AudioEndToEnd, AmGivesItsTone) {
  // 50% modulation: the tone's amplitude is half the carrier's level (the
  // envelope's mean).
  const reception r = receive("am:freq=100M,tone=1k,depth=0.5", {"-f", "100M", "-M"}, 12);
  ASSERT_GE(r.audio.size(), 10 * DEFAULT_BLOCK) << r.err;
  const std::vector<double> audio = segment(r.audio, DEFAULT_BLOCK, 10 * DEFAULT_BLOCK);
  EXPECT_NEAR(testsupport::dominant_frequency(audio, 24000), 1000, 5);
  const double depth = testsupport::tone_amplitude(audio, 24000, 1000) / mean(audio);
  report("-M modulation depth", depth, "");
  EXPECT_NEAR(depth, 0.5, 0.05);
  const double sinad = median_sinad(audio, 24000, 1000, DEFAULT_BLOCK);
  report("-M 1 kHz tone SINAD", sinad, "dB");
  EXPECT_GE(sinad, 25);
}

TEST(AudioEndToEnd, SidebandsGiveTheCarrierOffset) {
  struct Case {
    std::string mode;
    std::string carrier;  // 1 kHz above or below the tuned 100 MHz
  };
  const Case cases[] = {
      {"-U", "100.001M"},
      {"-L", "99.999M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const reception r = receive("carrier:freq=" + c.carrier, {"-f", "100M", c.mode}, 8);
    ASSERT_GE(r.audio.size(), 6 * DEFAULT_BLOCK) << r.err;
    const std::vector<double> audio = segment(r.audio, DEFAULT_BLOCK, 6 * DEFAULT_BLOCK);
    EXPECT_NEAR(testsupport::dominant_frequency(audio, 24000), 1000, 5);
    const double sinad = median_sinad(audio, 24000, 1000, DEFAULT_BLOCK);
    report(c.mode + " 1 kHz tone SINAD", sinad, "dB");
    EXPECT_GE(sinad, 25);
  }
}

TEST(AudioEndToEnd, DcBlockingRemovesTheOffsetAndKeepsTheTone) {
  // FM 2 kHz above the tuned frequency: a constant 2000 / 24000 x 32768 = 2730
  // under the tone. The blocker takes a tenth of the remaining offset per
  // block, so after 40 blocks about 1.5% is left.
  const std::string scene = "fm:freq=100.002M,tone=1k,dev=3k";
  const reception plain = receive(scene, {"-f", "100M"}, 8);
  const reception blocked = receive(scene, {"-f", "100M", "-C"}, 40);
  ASSERT_GE(plain.audio.size(), 6 * DEFAULT_BLOCK) << plain.err;
  ASSERT_GE(blocked.audio.size(), 38 * DEFAULT_BLOCK) << blocked.err;
  const std::vector<double> before = segment(plain.audio, 2 * DEFAULT_BLOCK, 4 * DEFAULT_BLOCK);
  const std::vector<double> after =
      segment(blocked.audio, blocked.audio.size() - 2 * DEFAULT_BLOCK, 2 * DEFAULT_BLOCK);
  EXPECT_NEAR(mean(before), 2730, 100);
  report("-C remaining offset", mean(after), "");
  EXPECT_LT(std::fabs(mean(after)), 0.05 * 2730);
  EXPECT_NEAR(testsupport::dominant_frequency(after, 24000), 1000, 5);
  EXPECT_NEAR(testsupport::tone_amplitude(after, 24000, 1000),
              testsupport::tone_amplitude(before, 24000, 1000),
              0.05 * testsupport::tone_amplitude(before, 24000, 1000));
}

TEST(AudioEndToEnd, DeemphasisFollowsThe75MicrosecondCurve) {
  // Two tones through the -W chain with and without de-emphasis (-W implies
  // -D; its other settings spelt out leave it off). The 75 us curve lowers
  // 10 kHz against 500 Hz by 10 log10((1 + (2 pi 10000 tau)^2) /
  // (1 + (2 pi 500 tau)^2)) = 13.4 dB.
  const std::string scene = "fm:freq=100M,tone=500+10000,dev=40k";
  const reception with = receive(scene, {"-f", "100M", "-W"}, 14);
  const reception without =
      receive(scene, {"-f", "100M", "-N", "-s", "170k", "-o", "4", "-A", "fast", "-r", "32k"}, 14);
  ASSERT_GE(with.audio.size(), 12 * WIDE_BLOCK) << with.err;
  ASSERT_GE(without.audio.size(), 12 * WIDE_BLOCK) << without.err;
  auto ratio_db = [](const std::vector<double>& x) {
    const std::vector<double> audio = segment(x, 2 * WIDE_BLOCK, 10 * WIDE_BLOCK);
    return 20 * std::log10(testsupport::tone_amplitude(audio, 32000, 10000) /
                           testsupport::tone_amplitude(audio, 32000, 500));
  };
  const double tau = 75e-6;
  const double pi = std::acos(-1.0);
  auto curve = [&](double f) { return 1 + std::pow(2 * pi * f * tau, 2); };
  const double predicted = 10 * std::log10(curve(10000) / curve(500));
  const double measured = ratio_db(without.audio) - ratio_db(with.audio);
  report("-D drop of 10 kHz against 500 Hz", measured, "dB");
  EXPECT_NEAR(measured, predicted, 3);
}
