// A band of stations in one scene, as a receiver of many channels sees it:
// each station's content found at its own frequency with its level through
// the device's band, silence between them, and the periodic scene, which
// renders its stations once per period, agreeing with the scene rendered as
// it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "band.h"
#include "iq.h"
#include "pace.h"
#include "scene.h"

namespace {

using namespace vradio;
using iq::sample;

constexpr double TUNED = 100e6;
constexpr double RATE = 20e6;
// 800 samples at 20 MS/s: the averaging window puts its nulls on every
// multiple of 25 kHz, where the other stations sit, and lowers the rate to
// one channel's 25 kHz.
constexpr size_t WINDOW = 800;

scene must_parse(const std::string& text) {
  scene s;
  std::string error;
  EXPECT_TRUE(parse_scene(text, s, error)) << text << ": " << error;
  return s;
}

std::vector<int8_t> render(const scene& s, double tuned, double rate, size_t samples) {
  scene_state st;
  reset_scene_state(s, st);
  std::vector<int8_t> out(2 * samples);
  render_scene(s, st, tuned, rate, filter_for_rate(rate), out.data(), samples);
  return out;
}

// The channel at offset from the tuning: x moved down by offset and averaged
// over windows, one value per window.
std::vector<sample> channel(const std::vector<sample>& x, double offset) {
  std::vector<sample> out;
  const sample step = std::polar(1.0, -2 * std::numbers::pi * offset / RATE);
  for (size_t i = 0; i + WINDOW <= x.size(); i += WINDOW) {
    // Each window's first phase from its index modulo the rate, exact for long
    // runs; within the window a rotation that drifts by far less than 1e-9.
    sample turn =
        std::polar(1.0, -2 * std::numbers::pi * std::fmod(offset * double(i), RATE) / RATE);
    sample sum = 0;
    for (size_t k = i; k < i + WINDOW; ++k, turn *= step) sum += x[k] * turn;
    out.push_back(sum / double(WINDOW));
  }
  return out;
}

// What a station should be, moved down to 0 Hz and averaged like channel():
// the scene's own formulas in double precision, at full scale 127.
struct station {
  const char* kind;  // carrier, am, fm
  double offset;     // from the tuning, Hz
  double tone;
  double level;
  double depth_or_dev;
};

std::vector<sample> ideal(const station& s, size_t samples) {
  const double gain = band_gain(s.offset, RATE, filter_for_rate(RATE)) * s.level * 127;
  std::vector<sample> out;
  for (size_t i = 0; i + WINDOW <= samples; i += WINDOW) {
    sample sum = 0;
    for (size_t k = i; k < i + WINDOW; ++k) {
      const double t = double(k) / RATE;
      const double w = 2 * std::numbers::pi * s.tone;
      if (std::string(s.kind) == "am")
        sum += gain * (1 + s.depth_or_dev * std::sin(w * t)) / (1 + s.depth_or_dev);
      else if (std::string(s.kind) == "fm")
        sum += gain * std::polar(1.0, s.depth_or_dev / s.tone * (1 - std::cos(w * t)));
      else
        sum += gain;
    }
    out.push_back(sum / double(WINDOW));
  }
  return out;
}

double correlation(const std::vector<sample>& x, const std::vector<sample>& y) {
  sample cross = 0;
  double xx = 0, yy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    cross += x[i] * std::conj(y[i]);
    xx += std::norm(x[i]);
    yy += std::norm(y[i]);
  }
  return std::abs(cross) / std::sqrt(xx * yy);
}

// The amplitude of the tone at freq in x (a whole number of its cycles long).
double amplitude_at(const std::vector<double>& x, double rate, double freq) {
  return 2 * std::sqrt(iq::power_at(x, rate, freq)) / double(x.size());
}

std::vector<double> magnitudes(const std::vector<sample>& x) {
  std::vector<double> out;
  for (auto v : x) out.push_back(std::abs(v));
  return out;
}

// Sixteen stations over the 20 MHz: at the centre, near both edges (where the
// 15 MHz filter takes them down), one beyond +10 MHz that folds to -9.45 MHz,
// the rest spread between, all on the 25 kHz grid.
const station BAND[] = {
    {"am", 0, 1000, 0.06, 0.8},         {"fm", 100e3, 700, 0.06, 2000},
    {"carrier", -50e3, 0, 0.05, 0},     {"am", 1.2e6, 400, 0.06, 0.5},
    {"fm", -2.475e6, 1500, 0.06, 2500}, {"am", 3.6e6, 2000, 0.06, 0.9},
    {"fm", -4.8e6, 1000, 0.06, 3000},   {"carrier", 5.925e6, 0, 0.05, 0},
    {"am", -6.15e6, 600, 0.06, 0.7},    {"fm", 7.2e6, 800, 0.06, 2000},
    {"am", -8.4e6, 1200, 0.06, 0.8},    {"fm", 9.0e6, 500, 0.06, 1500},
    {"am", -9.9e6, 900, 0.07, 0.6},     {"fm", 9.95e6, 1100, 0.07, 2000},
    {"am", 10.55e6, 300, 0.07, 0.5},    {"carrier", -7.5e6, 0, 0.05, 0},
};

std::string band_scene(bool periodic, bool noise) {
  std::string text = periodic ? "periodic;" : "";
  for (const station& s : BAND) {
    text += std::string(s.kind) + ":freq=" + std::to_string(std::llround(TUNED + s.offset)) +
            ",level=" + std::to_string(s.level);
    if (std::string(s.kind) == "am")
      text += ",tone=" + std::to_string(s.tone) + ",depth=" + std::to_string(s.depth_or_dev);
    if (std::string(s.kind) == "fm")
      text += ",tone=" + std::to_string(s.tone) + ",dev=" + std::to_string(s.depth_or_dev);
    text += ";";
  }
  return text + (noise ? "noise:level=0.01" : "");
}

// ---- syntax ----------------------------------------------------------------------

TEST(PeriodicScene, SyntaxAndItsRefusals) {
  scene plain = must_parse("carrier:freq=1M");
  EXPECT_FALSE(plain.periodic);
  scene s = must_parse("periodic;carrier:freq=1M");
  EXPECT_TRUE(s.periodic);
  EXPECT_EQ(s.max_period, DEFAULT_MAX_PERIOD);
  EXPECT_EQ(s.elements.size(), 1u);
  EXPECT_EQ(must_parse("carrier:freq=1M;periodic:max=5000").max_period, 5000u);

  struct row {
    const char* text;  // input:
    const char* says;  // verify: part of the reason
  };
  const row rows[] = {
      {"periodic", "no elements"},
      {"periodic;periodic;carrier:freq=1M", "scene element 2 'periodic': periodic given twice"},
      {"periodic:size=4;carrier:freq=1M", "only the key 'max'"},
      {"periodic:max=0;carrier:freq=1M", "max=0"},
      {"periodic:max=16777217;carrier:freq=1M", "1 to 16777216"},
      {"periodic:max=1k;carrier:freq=1M", "max=1k"},
      {"bandnoise:freq=1M,width=60k", "width=60k"},
      {"bandnoise:width=6k", "bandnoise needs freq="},
      {"periodical;carrier:freq=1M", "unknown kind 'periodical'"},
  };
  for (const auto& r : rows) {
    scene out;
    std::string error;
    EXPECT_FALSE(parse_scene(r.text, out, error)) << r.text;
    EXPECT_NE(error.find(r.says), std::string::npos) << r.text << " gave: " << error;
  }
}

TEST(PeriodicScene, ThePeriodIsWhereEveryRepeatingFrequencyComesBack) {
  struct row {
    const char* text;  // input: the scene, at 100 MHz
    double rate;
    uint64_t period;  // verify: samples; 0 none
  };
  const row rows[] = {
      // 25 kHz off and a 1 kHz tone: 1 ms.
      {"periodic;fm:freq=100.025M,tone=1k", 20e6, 20000},
      {"fm:freq=100.025M,tone=1k", 20e6, 0},  // not asked for
      // 400 Hz and 700 Hz tones: 10 ms; the carrier adds nothing finer.
      {"periodic;am:freq=99.9M,tone=400;fm:freq=100.1M,tone=700;carrier:freq=100M", 20e6, 200000},
      // usb tones are offsets of their own: 100.001M + 300 Hz.
      {"periodic;usb:freq=100.001M,tone=300", 1e6, 10000},
      // bandnoise: tones 100 Hz apart.
      {"periodic;bandnoise:freq=100.02M,width=5k", 2e6, 20000},
      // Noise, WAV audio, stereo and switched elements are drawn as they go.
      {"periodic;carrier:freq=100.5M;noise;am:freq=100.1M,tone=3,from=1", 2e6, 4},
      {"periodic;noise", 2e6, 0},  // nothing repeats
      {"periodic;stereo:freq=100.1M", 2e6, 0},
      // A fraction of a Hz, a rate that is no whole number: no period.
      {"periodic;carrier:freq=100000000.5", 20e6, 0},
      {"periodic;carrier:freq=100.1M", 20e6 / 3, 0},
      // 1 Hz apart: a second of samples, beyond the default and the max given.
      {"periodic;carrier:freq=100.000001M", 20e6, 0},
      {"periodic:max=19999;fm:freq=100.025M,tone=1k", 20e6, 0},
      {"periodic:max=20000;fm:freq=100.025M,tone=1k", 20e6, 20000},
      // Beyond the filter's floor: not received, so no part of the period.
      {"periodic;carrier:freq=100.2M;carrier:freq=140.000001M", 2e6, 10},
  };
  for (const auto& r : rows) {
    scene s = must_parse(r.text);
    EXPECT_EQ(scene_period(s, TUNED, r.rate, filter_for_rate(r.rate)), r.period) << r.text;
  }
}

// ---- the band ----------------------------------------------------------------

TEST(PeriodicScene, EachStationIsAtItsFrequencyWithItsLevelAndTone) {
  // 50 ms at 20 MS/s: 1250 values a channel, 15 periods of the slowest tone.
  const size_t samples = 1'000'000;
  std::vector<std::vector<sample>> ideals;
  for (const station& st : BAND) ideals.push_back(ideal(st, samples));
  for (bool periodic : {false, true}) {
    SCOPED_TRACE(periodic ? "periodic" : "rendered as it goes");
    scene s = must_parse(band_scene(periodic, true));
    if (periodic) {
      ASSERT_EQ(scene_period(s, TUNED, RATE, filter_for_rate(RATE)), 200000u);
    }
    auto x = iq::to_samples(render(s, TUNED, RATE, samples));
    const double channel_rate = RATE / WINDOW;
    for (size_t k = 0; k < std::size(BAND); ++k) {
      const station& st = BAND[k];
      SCOPED_TRACE(std::string(st.kind) + " at " + std::to_string(st.offset));
      auto c = channel(x, st.offset);
      const double gain = band_gain(st.offset, RATE, filter_for_rate(RATE)) * st.level * 127;
      EXPECT_GE(correlation(c, ideals[k]), 0.999);
      auto envelope = magnitudes(c);
      const double mean = iq::mean(envelope);
      if (std::string(st.kind) == "am") {
        // The envelope swings by depth around level / (1 + depth) at the tone.
        EXPECT_NEAR(mean, gain / (1 + st.depth_or_dev), 0.02 * gain);
        for (double& v : envelope) v -= mean;
        EXPECT_NEAR(iq::dominant_frequency(envelope, channel_rate, 100, 5000, 50), st.tone, 10);
        EXPECT_NEAR(amplitude_at(envelope, channel_rate, st.tone),
                    gain * st.depth_or_dev / (1 + st.depth_or_dev), 0.03 * gain);
      } else {
        EXPECT_NEAR(mean, gain, 0.03 * gain);
      }
      if (std::string(st.kind) == "fm") {
        auto f = iq::fm_demodulate(c, channel_rate);
        EXPECT_NEAR(iq::dominant_frequency(f, channel_rate, 100, 5000, 50), st.tone, 10);
        EXPECT_NEAR(amplitude_at(f, channel_rate, st.tone), st.depth_or_dev,
                    0.03 * st.depth_or_dev);
      }
    }
    // Channels on the grid between stations hold only the noise and the
    // samples' rounding: at least 35 dB below the weakest station there.
    for (double offset : {600e3, -1.2e6, 4.025e6, -9.0e6}) {
      auto c = channel(x, offset);
      EXPECT_LT(iq::rms(c), 0.0178 * 0.05 * 127) << "silent channel at " << offset;
    }
  }
}

TEST(PeriodicScene, BandNoiseFillsItsChannelAndNothingBeside) {
  // 10 kHz of noise at 0.1 RMS, 2 MHz up, beside a carrier at 2.025 MHz.
  const std::string text =
      "bandnoise:freq=102M,width=10k,level=0.1;carrier:freq=102.025M,level=0.05";
  for (bool periodic : {false, true}) {
    SCOPED_TRACE(periodic ? "periodic" : "rendered as it goes");
    scene s = must_parse((periodic ? "periodic;" : "") + text);
    ASSERT_EQ(s.elements[0].tones.size(), 101u);  // -5 kHz to 5 kHz, 100 Hz apart
    if (periodic) {
      ASSERT_EQ(scene_period(s, TUNED, RATE, filter_for_rate(RATE)), 200000u);
    }
    auto x = iq::to_samples(render(s, TUNED, RATE, 400000));  // 20 ms: two periods
    auto c = channel(x, 2e6);
    // All of its power in its channel, at its level through the band.
    const double gain = band_gain(2e6, RATE, filter_for_rate(RATE));
    EXPECT_NEAR(iq::rms(c), 0.1 * 127 * gain, 0.05 * 0.1 * 127);
    // Gaussian to the eye: the real part's fourth moment is 3 sigma^4.
    double m2 = 0, m4 = 0;
    for (auto v : c) {
      m2 += v.real() * v.real();
      m4 += std::pow(v.real(), 4);
    }
    m2 /= double(c.size());
    m4 /= double(c.size());
    EXPECT_NEAR(m4 / (m2 * m2), 3, 0.4);
    // Its comb fills the width: at 100 Hz steps within it each tone holds
    // 1/101 of the power; beyond it, nothing but the rounding, 40 dB below;
    // the carrier beside keeps its level.
    auto amplitude = [&](double offset) {
      sample sum = 0;
      for (size_t k = 0; k < x.size(); ++k)
        sum += x[k] *
               std::polar(1.0, -2 * std::numbers::pi * std::fmod(offset * double(k), RATE) / RATE);
      return std::abs(sum) / double(x.size());
    };
    const double each = 0.1 * 127 * gain / std::sqrt(101.0);
    for (double f : {-5000.0, -1200.0, 0.0, 2500.0, 5000.0})
      EXPECT_NEAR(amplitude(2e6 + f), each, 0.1 * each) << "at " << f;
    for (double f : {-7000.0, -5100.0, 5100.0, 6000.0, 12000.0})
      EXPECT_LT(amplitude(2e6 + f), 0.01 * each) << "at " << f;
    const double carrier = 0.05 * 127 * band_gain(2.025e6, RATE, filter_for_rate(RATE));
    EXPECT_NEAR(amplitude(2.025e6), carrier, 0.02 * carrier);
  }
}

TEST(PeriodicScene, ThePeriodRepeatsAndMatchesTheSceneRenderedAsItGoes) {
  scene live = must_parse(band_scene(false, false));
  scene periodic = must_parse(band_scene(true, false));
  const size_t period = 200000, samples = 2 * period + 12345;
  auto a = render(live, TUNED, RATE, samples);
  auto b = render(periodic, TUNED, RATE, samples);
  // The period again, byte for byte.
  EXPECT_TRUE(std::equal(b.begin() + 2 * period, b.end(), b.begin()));
  // Beside the scene rendered as it goes: now and then one step apart, where
  // the two land on either side of a rounding.
  size_t differ = 0;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    differ += a[i] != b[i];
  }
  EXPECT_LE(worst, 1);
  EXPECT_LT(double(differ), 0.02 * double(a.size()));
}

TEST(PeriodicScene, WithoutAPeriodItRendersAsAnyScene) {
  // The period would exceed max, or a frequency has a fraction of a Hz: the
  // bytes are those of the same scene without "periodic".
  for (const char* text : {"fm:freq=100.025M,tone=1k,level=0.3;noise:level=0.02",
                           "carrier:freq=100000000.5;am:freq=100.2M,tone=700"}) {
    scene live = must_parse(text);
    scene capped = must_parse(std::string("periodic:max=1000;") + text);
    EXPECT_EQ(render(capped, TUNED, 2e6, 30000), render(live, TUNED, 2e6, 30000)) << text;
  }
}

TEST(PeriodicScene, BlocksAndRetunesTakeThePeriodFromWhereTheStreamIs) {
  const std::string repeating = "am:freq=100.3M,tone=1k;fm:freq=99.6M,tone=300;noise:level=0.02";
  scene s = must_parse("periodic;" + repeating + ";carrier:freq=100.1M,level=0.1,from=0.001");
  const double rate = 2e6;
  const uint32_t filter = filter_for_rate(rate);
  // Cut anywhere, the stream is the same.
  auto whole = render(s, TUNED, rate, 70000);
  scene_state st;
  reset_scene_state(s, st);
  std::vector<int8_t> pieces(whole.size());
  size_t at = 0;
  for (size_t n : {1, 2047, 19999, 3, 47950}) {
    render_scene(s, st, TUNED, rate, filter, pieces.data() + 2 * at, n);
    at += n;
  }
  EXPECT_EQ(pieces, whole);
  // After a retune, the new tuning's period from the same point of the stream:
  // what a stream tuned there from the start delivers from that sample on. (An
  // element drawn as it goes keeps its phase across the retune instead.)
  s = must_parse("periodic;" + repeating);
  const double other = 100.2e6;
  std::vector<int8_t> retuned(2 * 30000), there(2 * 30000);
  reset_scene_state(s, st);
  render_scene(s, st, TUNED, rate, filter, pieces.data(), 12345);
  render_scene(s, st, other, rate, filter, retuned.data(), 30000);
  scene_state fresh;
  reset_scene_state(s, fresh);
  render_scene(s, fresh, other, rate, filter, pieces.data(), 12345);
  render_scene(s, fresh, other, rate, filter, there.data(), 30000);
  EXPECT_EQ(retuned, there);
}

// ---- pacing ------------------------------------------------------------------

TEST(Pacing, EachBlockIsDueWhenItsLastSampleArrives) {
  // Default blocks at 20 MS/s, 40 MB/s: one every 6.5536 ms; the schedule
  // is absolute, so a callback that takes its time does not push the next
  // block later, and a thousand blocks later the sum has not drifted.
  const size_t block = 262144;
  const double block_seconds = double(block) / 40e6;
  pace_schedule s = start_pace(100);
  for (int n = 1; n <= 1000; ++n) {
    // The stream fills each block late by up to 0.9 s, now and then.
    const double filled = 100 + (n - 1) * block_seconds + (n % 7 == 0 ? 0.9 : 0.001);
    ASSERT_NEAR(pace_block(s, block, 20e6, 1, filled), 100 + n * block_seconds, 1e-9) << n;
  }
  // Four times real time, then a rate change: each block at the rate in force.
  s = start_pace(0);
  EXPECT_NEAR(pace_block(s, 40000, 1e6, 4, 0), 0.005, 1e-12);
  EXPECT_NEAR(pace_block(s, 40000, 2e6, 1, 0), 0.015, 1e-12);
  EXPECT_NEAR(pace_block(s, 2, 1e6, 1, 0), 0.015001, 1e-12);
}

TEST(Pacing, ABlockOverASecondLateStartsTheScheduleAfresh) {
  pace_schedule s = start_pace(10);
  EXPECT_NEAR(pace_block(s, 2000000, 1e6, 1, 10), 11, 1e-12);
  // Held up 1.5 s past its due time: due at once, the next a block later.
  EXPECT_EQ(pace_block(s, 2000000, 1e6, 1, 13.5), 13.5);
  EXPECT_NEAR(pace_block(s, 2000000, 1e6, 1, 13.6), 14.5, 1e-12);
  // Exactly a second late is still on the schedule.
  EXPECT_NEAR(pace_block(s, 2000000, 1e6, 1, 16.5), 15.5, 1e-12);
  // A block that would take centuries is due at the far end instead.
  s = start_pace(0);
  EXPECT_EQ(pace_block(s, 262144, 1e-6, 1, 0), PACE_NEVER_SECONDS);
}

}  // namespace
