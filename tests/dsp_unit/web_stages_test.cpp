// The live page's pure stages: the spectrum rows and a listener's demodulator.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/listener_demodulator.h"
#include "dsp/spectrum_display.h"

namespace {

using cf = std::complex<float>;
constexpr double PI = std::numbers::pi;

TEST(SpectrumDisplay, ValuesFollowTheScale) {
  struct row {
    double power;
    int value;
  };
  // v = clamp(round(2 (dB + 127.5)), 0, 255); -75.25 dB is 104.5, rounded up.
  for (const row& r : std::vector<row>{{10.0, 255},
                                       {1.0, 255},
                                       {std::pow(10, -0.05), 254},
                                       {1e-3, 195},
                                       {1e-5, 155},
                                       {1e-15, 0},
                                       {0.0, 0},
                                       {1e-10, 55},
                                       {std::pow(10, -7.525), 105}}) {
    EXPECT_EQ(dsp::display_value(r.power), r.value) << r.power;
  }
}

// An unscaled FFT holding one tone of magnitude a in FFT bin k.
std::vector<cf> tone_fft(int32_t n, int32_t k, float a) {
  std::vector<cf> x(static_cast<size_t>(n));
  x[static_cast<size_t>(k)] = cf(a * n, 0);
  return x;
}

TEST(SpectrumDisplay, ATonesPowerLandsInItsDisplayBin) {
  dsp::spectrum_display d;
  ASSERT_TRUE(dsp::design_spectrum_display(d, 8000, 1000));
  struct row {
    int32_t fft_bin;  // in the FFT's order: DC first, negative frequencies above N/2
    size_t display_bin;
  };
  for (const row& r : std::vector<row>{
           {0, 500}, {8, 501}, {7999, 499}, {4000, 0}, {3999, 999}, {4007, 0}, {4008, 1}}) {
    const auto x = tone_fft(8000, r.fft_bin, 0.01f);  // -40 dB
    dsp::add_spectrum_block(d, x.data());
    dsp::add_spectrum_block(d, x.data());
    std::vector<uint8_t> out(1000);
    dsp::take_spectrum_row(d, out.data());
    for (size_t b = 0; b < out.size(); ++b)
      ASSERT_EQ(out[b], b == r.display_bin ? 175 : 0) << r.fft_bin << " " << b;
  }
  // Blocks average: a tone in one of two blocks is 3 dB down.
  const auto x = tone_fft(8000, 0, 0.01f);
  const std::vector<cf> none(8000);
  dsp::add_spectrum_block(d, x.data());
  dsp::add_spectrum_block(d, none.data());
  std::vector<uint8_t> out(1000);
  dsp::take_spectrum_row(d, out.data());
  EXPECT_EQ(out[500], 169);
  // An empty row is all 0, not a division by nothing.
  dsp::take_spectrum_row(d, out.data());
  EXPECT_EQ(out[500], 0);
}

TEST(SpectrumDisplay, RefusesImpossibleSizes) {
  dsp::spectrum_display d;
  EXPECT_FALSE(dsp::design_spectrum_display(d, 8000, 0));
  EXPECT_FALSE(dsp::design_spectrum_display(d, 100, 101));
  EXPECT_FALSE(dsp::design_spectrum_display(d, 0, 1));
  EXPECT_TRUE(dsp::design_spectrum_display(d, 100, 100));
}

TEST(ListenerPlan, TheChannelPassesTheBandwidth) {
  struct row {
    dsp::listen_mode mode;
    int32_t bandwidth;
    int32_t audio_rate;
    int64_t channel_rate;
  };
  for (const row& r : std::vector<row>{{dsp::listen_mode::nbfm, 5000, 12000, 12000},
                                       {dsp::listen_mode::nbfm, 9600, 12000, 12000},
                                       {dsp::listen_mode::nbfm, 9601, 12000, 24000},
                                       {dsp::listen_mode::nbfm, 25000, 12000, 36000},
                                       {dsp::listen_mode::wfm, 180000, 24000, 240000},
                                       {dsp::listen_mode::wfm, 200000, 24000, 264000},
                                       {dsp::listen_mode::am, 15000, 12000, 24000},
                                       {dsp::listen_mode::usb, 4000, 12000, 12000}}) {
    const dsp::listener_plan p = dsp::plan_listener(r.mode, r.bandwidth);
    EXPECT_EQ(p.audio_rate, r.audio_rate) << r.bandwidth;
    EXPECT_EQ(p.channel_rate, r.channel_rate) << r.bandwidth;
    EXPECT_GE(0.8 * static_cast<double>(p.channel_rate), r.bandwidth);
  }
}

// The strength of a tone in audio (Goertzel with a Hann window), skipping the start.
double tone_level(const std::vector<float>& a, double rate, double hz) {
  const size_t skip = a.size() / 4, n = a.size() - skip;
  std::complex<double> sum = 0;
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * PI * static_cast<double>(i) / static_cast<double>(n));
    sum += w * a[skip + i] * std::polar(1.0, -2 * PI * hz * static_cast<double>(i) / rate);
    wsum += w;
  }
  return 2 * std::abs(sum) / wsum;
}

// One second of a channel at its rate, demodulated in blocks of 37 samples.
std::vector<float> demodulate(dsp::listen_mode m, int32_t bandwidth,
                              const std::function<cf(double)>& signal) {
  dsp::listener_demodulator d;
  EXPECT_TRUE(dsp::design_listener_demodulator(d, m, bandwidth));
  const double rate = static_cast<double>(d.plan.channel_rate);
  std::vector<cf> in(static_cast<size_t>(rate));
  for (size_t i = 0; i < in.size(); ++i) in[i] = signal(static_cast<double>(i) / rate);
  std::vector<float> audio;
  for (size_t at = 0; at < in.size(); at += 37)
    dsp::run_listener_demodulator(d, in.data() + at, std::min<size_t>(37, in.size() - at), audio);
  EXPECT_NEAR(static_cast<double>(audio.size()), d.plan.audio_rate, 2);
  return audio;
}

TEST(ListenerDemodulator, EachModeGivesItsStationsTone) {
  // NBFM: 2.5 kHz deviation at 1 kHz is half of the 5 kHz full scale.
  auto fm = [](double dev) {
    return [dev](double t) {
      return std::polar(0.05f, static_cast<float>(dev / 1000 * std::sin(2 * PI * 1000 * t)));
    };
  };
  auto a = demodulate(dsp::listen_mode::nbfm, 12500, fm(2500));
  EXPECT_NEAR(tone_level(a, 12000, 1000), 0.5, 0.02);
  EXPECT_LT(tone_level(a, 12000, 2000), 0.01);
  // WFM: 75 kHz is full scale; de-emphasis takes 50 us's 0.4 dB at 1 kHz.
  a = demodulate(dsp::listen_mode::wfm, 180000, fm(37500));
  EXPECT_NEAR(tone_level(a, 24000, 1000), 0.5 * std::pow(10, -0.00432 / 20 * 100), 0.02);
  // AM: the audio is the modulation depth, whatever the carrier's strength.
  for (float level : {0.5f, 0.005f}) {
    a = demodulate(dsp::listen_mode::am, 10000, [level](double t) {
      return cf(level * static_cast<float>(1 + 0.6 * std::sin(2 * PI * 1000 * t)), 0);
    });
    EXPECT_NEAR(tone_level(a, 12000, 1000), 0.6, 0.03) << level;
  }
}

TEST(ListenerDemodulator, EachSidebandKeepsItsOwnSide) {
  // 1 kHz above the carrier and 1.7 kHz below it.
  auto both = [](double t) {
    return std::polar(0.01f, static_cast<float>(2 * PI * 1000 * t)) +
           std::polar(0.01f, static_cast<float>(-2 * PI * 1700 * t));
  };
  const auto u = demodulate(dsp::listen_mode::usb, 2800, both);
  const auto l = demodulate(dsp::listen_mode::lsb, 2800, both);
  EXPECT_GT(tone_level(u, 12000, 1000), 100 * tone_level(u, 12000, 1700));
  EXPECT_GT(tone_level(l, 12000, 1700), 100 * tone_level(l, 12000, 1000));
  EXPECT_GT(tone_level(u, 12000, 1000), 0.2);  // the gain control lifts a weak station
}

TEST(ListenerDemodulator, RefusesBandwidthsOutsideTheMode) {
  dsp::listener_demodulator d;
  for (const dsp::listen_mode_info& i : dsp::LISTEN_MODES) {
    EXPECT_FALSE(dsp::design_listener_demodulator(d, i.mode, i.min_bandwidth - 1)) << i.name;
    EXPECT_FALSE(dsp::design_listener_demodulator(d, i.mode, i.max_bandwidth + 1)) << i.name;
    EXPECT_TRUE(dsp::design_listener_demodulator(d, i.mode, i.default_bandwidth)) << i.name;
  }
}

}  // namespace
