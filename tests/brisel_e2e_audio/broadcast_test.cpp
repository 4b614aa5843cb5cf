// The broadcast receiver end to end: brisel -B (and -S) on the virtual radio's
// stereo broadcast, measured from the audio it writes: SINAD, spurs, the
// flatness with matched emphasis, the de-emphasis curves, stereo separation,
// the pilot, and -C, squelch, the scanner and standard output with -B.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "iq_signal.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

constexpr double RATE = 48000;
// Output frames per radio block: 131072 pairs / 2 / 4 x 48000 / 170000.
constexpr size_t BLOCK = 4626;

struct reception {
  std::vector<double> left;  // mono: the only channel
  std::vector<double> right;
  std::string err;
  std::string out;
  // Blocks replaced before the demodulation thread took them (a loaded
  // machine, a sanitizer build). The block taken after each starts with a
  // jump, which may reach into two windows of a block's length: per-block
  // figures leave out twice as many at each end.
  size_t replaced = 0;
  size_t trim() const { return 2 * replaced; }
};

reception receive(const std::string& scene, const std::vector<std::string>& options, int blocks,
                  bool stereo, const std::string& output = "out.raw") {
  testsupport::temp_dir dir;
  std::vector<std::string> argv = {testsupport::brisel_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(output == "-" ? "-" : dir.file(output));
  const testsupport::env_list env = testsupport::radio_env({
      {"VRADIO_SOURCE", "scene:" + scene},
      // Real time: the chain is several times slower in a sanitizer build, and
      // a block the thread has not taken in time is replaced.
      {"VRADIO_SPEED", "1"},
      {"VRADIO_STOP_AFTER", std::to_string(blocks)},
  });
  const testsupport::run_result r =
      testsupport::run(argv, env, 120s, output == "-" ? dir.file("stdout.raw") : "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the stream stopping after the blocks
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  reception result;
  result.err = r.err;
  const std::vector<int16_t> samples =
      testsupport::read_s16(dir.file(output == "-" ? "stdout.raw" : output));
  for (size_t i = 0; i + (stereo ? 1 : 0) < samples.size(); i += stereo ? 2 : 1) {
    result.left.push_back(samples[i]);
    if (stereo) result.right.push_back(samples[i + 1]);
  }
  const size_t taken = (result.left.size() + BLOCK / 2) / BLOCK;
  result.replaced = taken < static_cast<size_t>(blocks) ? blocks - taken : 0;
  return result;
}

// The last blocks of the output (where a block that was replaced before it was
// taken on a loaded machine shifts nothing).
std::vector<double> last_blocks(const std::vector<double>& x, size_t blocks) {
  const size_t n = std::min(x.size(), blocks * BLOCK);
  return std::vector<double>(x.end() - static_cast<long>(n), x.end());
}

std::vector<double> segment(const std::vector<double>& x, size_t skip, size_t count) {
  if (x.size() <= skip) return {};
  return std::vector<double>(x.begin() + static_cast<long>(skip),
                             x.begin() + static_cast<long>(std::min(x.size(), skip + count)));
}

double fitted_sinad_db(const std::vector<double>& x, double freq) {
  return testsupport::fitted_sinad_db(x, RATE, freq);
}

// A figure as the median over windows of one block each, so that a block
// replaced before it was taken on a loaded machine (its neighbours then hold
// a jump) does not decide.
enum class better { higher, lower };

// The median after the trim worst figures are left out (see
// reception::replaced), as long as one remains.
double per_block(const std::vector<double>& x,
                 const std::function<double(const std::vector<double>&)>& figure, size_t trim,
                 better b) {
  std::vector<double> figures;
  for (size_t start = 0; start + BLOCK <= x.size(); start += BLOCK)
    figures.push_back(figure(segment(x, start, BLOCK)));
  if (figures.empty()) return NAN;
  std::sort(figures.begin(), figures.end());
  const size_t cut = std::min(trim, figures.size() - 1);
  if (b == better::higher) figures.erase(figures.begin(), figures.begin() + static_cast<long>(cut));
  if (b == better::lower) figures.resize(figures.size() - cut);
  return figures[figures.size() / 2];
}

double median_sinad(const std::vector<double>& x, double tone, size_t trim) {
  return per_block(
      x, [tone](const std::vector<double>& w) { return fitted_sinad_db(w, tone); }, trim,
      better::higher);
}

// The level of the component at f against the one at reference, dB.
double ratio_of(const std::vector<double>& w, double f, double reference) {
  return 20 * std::log10(testsupport::tone_amplitude(w, RATE, f) /
                         testsupport::tone_amplitude(w, RATE, reference));
}

double db(double ratio) {
  return 20 * std::log10(ratio);
}

double level_db(const std::vector<double>& x, double f, double reference) {
  return db(testsupport::tone_amplitude(x, RATE, f) / reference);
}

void report(const std::string& what, double value, const std::string& unit) {
  std::printf("[ figure   ] %s: %.1f %s\n", what.c_str(), value, unit.c_str());
  ::testing::Test::RecordProperty(what, std::to_string(value));
}

double curve_db(double f, double tau_us) {
  const double w = 2 * std::numbers::pi * f * tau_us * 1e-6;
  return -10 * std::log10(1 + w * w);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(BroadcastEndToEnd, MonoToneIsCleanWithoutSpurs) {
  // 1 kHz on both channels at 75 kHz deviation, pilot and noise as on air.
  const reception r = receive("stereo:freq=100M,left=1k,right=1k,level=0.6;noise:level=0.01",
                              {"-B", "-f", "100M"}, 14, false);
  ASSERT_NE(r.err.find("Output at 48000 Hz."), std::string::npos) << r.err;
  ASSERT_GE(r.left.size(), 7 * BLOCK) << r.err;
  const std::vector<double> audio = segment(r.left, 2 * BLOCK, 12 * BLOCK);
  EXPECT_NEAR(testsupport::dominant_frequency(audio, RATE), 1000, 2);
  const double sinad = median_sinad(audio, 1000, r.trim());
  report("-B 1 kHz tone SINAD", sinad, "dB");
  EXPECT_GE(sinad, 45);
  // Every other component of 0..20 kHz, the 19 kHz pilot included, is at
  // least 60 dB below the tone.
  // (Six blocks: the scan is the slow part of the test in a sanitizer build.)
  const double worst = per_block(
      segment(audio, 0, 6 * BLOCK),
      [](const std::vector<double>& w) {
        const double tone = testsupport::tone_amplitude(w, RATE, 1000);
        double strongest = -200;
        for (double f = 20; f <= 20000; f += 20) {
          if (std::fabs(f - 1000) < 100) continue;
          strongest = std::max(strongest, level_db(w, f, tone));
        }
        return strongest;
      },
      r.trim(), better::lower);
  report("-B strongest other component in 0..20 kHz", worst, "dB");
  EXPECT_LT(worst, -60);
  EXPECT_LT(per_block(
                audio, [](const std::vector<double>& w) { return ratio_of(w, 19000, 1000); },
                r.trim(), better::lower),
            -60);
}

TEST(BroadcastEndToEnd, FlatTo15kHzWithMatchedEmphasis) {
  for (const std::string tau : {"50", "75"}) {
    SCOPED_TRACE(tau + " us");
    // 25 kHz of deviation: the pre-emphasised 15 kHz tone stays within the band.
    const reception r =
        receive("stereo:freq=100M,left=1k+15k,right=1k+15k,dev=25k,level=0.6,emphasis=" + tau,
                {"-B", "-e", tau, "-f", "100M"}, 10, false);
    ASSERT_GE(r.left.size(), 5 * BLOCK) << r.err;
    const std::vector<double> audio = segment(r.left, 2 * BLOCK, 8 * BLOCK);
    const double difference = per_block(
        audio, [](const std::vector<double>& w) { return std::fabs(ratio_of(w, 15000, 1000)); },
        r.trim(), better::lower);
    report("-B -e " + tau + " 15 kHz against 1 kHz, off by", difference, "dB");
    EXPECT_LT(difference, 1);
  }
}

TEST(BroadcastEndToEnd, DeemphasisFollowsItsCurve) {
  // No pre-emphasis in the scene: the output is the de-emphasis curve itself.
  // Each tone is a quarter of the audio share (0.91) of full scale.
  for (const double tau : {50.0, 75.0}) {
    const std::string name = std::to_string(static_cast<int>(tau));
    SCOPED_TRACE(name + " us");
    const reception r =
        receive("stereo:freq=100M,left=100+1k+5k+15k,right=100+1k+5k+15k,level=0.6,emphasis=0",
                {"-B", "-e", name, "-f", "100M"}, 10, false);
    ASSERT_GE(r.left.size(), 5 * BLOCK) << r.err;
    const std::vector<double> audio = segment(r.left, 2 * BLOCK, 8 * BLOCK);
    const double full = 32767 * 0.91 / 4;
    for (const double f : {100.0, 1000.0, 5000.0, 15000.0}) {
      const double off = per_block(
          audio,
          [&](const std::vector<double>& w) {
            return std::fabs(level_db(w, f, full) - curve_db(f, tau));
          },
          r.trim(), better::lower);
      EXPECT_LT(off, 0.5) << f << " Hz";
      if (f == 15000) report("-B -e " + name + " at 15 kHz, off the curve by", off, "dB");
    }
  }
}

TEST(BroadcastEndToEnd, StereoSeparatesAndRemovesThePilot) {
  const reception r = receive("stereo:freq=100M,left=1k,right=3k,level=0.6;noise:level=0.01",
                              {"-B", "-S", "-f", "100M"}, 14, true);
  EXPECT_EQ(count(r.err, "Stereo pilot found.\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Stereo pilot lost; mono.\n"), 0u) << r.err;
  ASSERT_GE(r.left.size(), 7 * BLOCK) << r.err;
  const std::vector<double> left = segment(r.left, 4 * BLOCK, 10 * BLOCK);
  const std::vector<double> right = segment(r.right, 4 * BLOCK, 10 * BLOCK);
  auto separation = [&](const std::vector<double>& x, double wanted, double other) {
    return per_block(
        x, [=](const std::vector<double>& w) { return ratio_of(w, wanted, other); }, r.trim(),
        better::higher);
  };
  const double left_separation = separation(left, 1000, 3000);
  const double right_separation = separation(right, 3000, 1000);
  report("-B -S separation, left", left_separation, "dB");
  report("-B -S separation, right", right_separation, "dB");
  EXPECT_GE(left_separation, 30);
  EXPECT_GE(right_separation, 30);
  const double pilot = -std::min(separation(left, 1000, 19000), separation(right, 3000, 19000));
  report("-B -S pilot in the output", pilot, "dB");
  EXPECT_LT(pilot, -50);
  report("-B -S left SINAD", median_sinad(left, 1000, r.trim()), "dB");
}

TEST(BroadcastEndToEnd, LosingThePilotSwitchesToMonoOnce) {
  // The pilot goes off after 0.8 s of the 1.9 s received.
  const reception r =
      receive("stereo:freq=100M,left=1k,right=3k,level=0.6,pilotoff=0.8;noise:level=0.01",
              {"-B", "-S", "-f", "100M"}, 20, true);
  EXPECT_EQ(count(r.err, "Stereo pilot found.\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Stereo pilot lost; mono.\n"), 1u) << r.err;
  EXPECT_LT(r.err.find("Stereo pilot found."), r.err.find("Stereo pilot lost; mono.")) << r.err;
  ASSERT_GE(r.left.size(), 10 * BLOCK) << r.err;
  // Mono at the end: two equal channels holding both tones (the emphasis of
  // the scene and of the receiver match, so at the same level). The last
  // blocks are the stream's last, long after the loss, whatever was replaced.
  const std::vector<double> left = last_blocks(r.left, 2);
  const std::vector<double> right = last_blocks(r.right, 2);
  EXPECT_EQ(left, right);
  EXPECT_LT(
      per_block(
          left, [](const std::vector<double>& w) { return std::fabs(ratio_of(w, 3000, 1000)); },
          r.trim(), better::lower),
      1);
}

TEST(BroadcastEndToEnd, NoPilotIsToldAsMono) {
  const reception r = receive("stereo:freq=100M,left=1k,right=3k,level=0.6,pilot=0",
                              {"-B", "-S", "-f", "100M"}, 8, true);
  EXPECT_EQ(count(r.err, "Stereo pilot lost; mono.\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "Stereo pilot found.\n"), 0u) << r.err;
  ASSERT_GE(r.left.size(), 3 * BLOCK);
  EXPECT_EQ(r.left, r.right);
}

TEST(BroadcastEndToEnd, DcBlockingActsOnEachChannel) {
  // 2 kHz off the tuned frequency: an offset of 2000 / 75000 of full scale
  // (874) in both channels, which -C takes away a tenth at a time.
  const std::string scene = "stereo:freq=100.002M,left=1k,right=3k,level=0.6";
  const reception plain = receive(scene, {"-B", "-S", "-f", "100M"}, 8, true);
  const reception blocked = receive(scene, {"-B", "-S", "-C", "-f", "100M"}, 40, true);
  ASSERT_GE(plain.left.size(), 3 * BLOCK);
  // Each block taken leaves 0.9 of the offset: 12% after 20 (a loaded machine
  // may replace some of the 40 blocks before they are taken).
  ASSERT_GE(blocked.left.size(), 20 * BLOCK);
  // The mean under a Hann window: a block holds no whole number of the tones'
  // cycles, and a plain mean would keep up to 50 of their rest.
  auto mean = [](const std::vector<double>& x) {
    double sum = 0, weights = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(x.size()));
      sum += w * x[i];
      weights += w;
    }
    return sum / weights;
  };
  auto offset = [&](const std::vector<double>& x, double expected, size_t trim) {
    return per_block(
        x, [&](const std::vector<double>& w) { return std::fabs(mean(w) - expected); }, trim,
        better::lower);
  };
  EXPECT_LT(offset(segment(plain.left, BLOCK, 7 * BLOCK), 874, plain.trim()), 30);
  EXPECT_LT(offset(segment(plain.right, BLOCK, 7 * BLOCK), 874, plain.trim()), 30);
  // The last blocks: the trim would reach back to blocks with more offset left.
  const double left = offset(last_blocks(blocked.left, 3), 0, 0);
  const double right_offset = offset(last_blocks(blocked.right, 3), 0, 0);
  report("-B -S -C offset left after " + std::to_string(blocked.left.size() / BLOCK) + " blocks",
         left, "");
  EXPECT_LT(std::fabs(left), 0.2 * 874);
  EXPECT_LT(std::fabs(right_offset), 0.2 * 874);
  const std::vector<double> right = last_blocks(blocked.right, 2);
  EXPECT_NEAR(testsupport::dominant_frequency(right, RATE), 3000, 5);
}

TEST(BroadcastEndToEnd, SquelchScannerAndStandardOutput) {
  // Squelch: noise alone below the level mutes from the fourth block taken.
  {
    const reception r =
        receive("noise:level=0.05", {"-B", "-l", "100000", "-t", "2", "-f", "100M"}, 12, false);
    ASSERT_GE(r.left.size(), 5 * BLOCK);
    const std::vector<double> late = segment(r.left, 3 * BLOCK, r.left.size());
    EXPECT_EQ(*std::max_element(late.begin(), late.end()), 0);
    EXPECT_EQ(*std::min_element(late.begin(), late.end()), 0);
  }
  // The scanner leaves the silent channel for the station and stays there.
  {
    const reception r =
        receive("stereo:freq=101M,left=1k,right=3k,level=0.6;noise:level=0.005",
                {"-B", "-S", "-l", "40", "-t", "0", "-f", "100M", "-f", "101M"}, 14, true);
    ASSERT_GE(r.left.size(), 5 * BLOCK) << r.err;
    EXPECT_NEAR(testsupport::dominant_frequency(last_blocks(r.left, 2), RATE), 1000, 5);
  }
  // Standard output carries the samples.
  {
    const reception r = receive("stereo:freq=100M,left=1k,right=3k,level=0.6",
                                {"-B", "-S", "-f", "100M"}, 10, true, "-");
    ASSERT_GE(r.left.size(), 3 * BLOCK) << r.err;
    EXPECT_NEAR(testsupport::dominant_frequency(last_blocks(r.right, 2), RATE), 3000, 5);
  }
}
