#include "dsp/channel_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reference.h"

namespace {

using dsp::cf32;
using dsp_test::tone;

struct tuning {
  int64_t centre;
  int64_t rate;
};

struct channel_run {
  int64_t first = 0;  // output index of out[0]
  std::vector<cf32> out;
  size_t at_retune = 0;  // out.size() when a retune took place
};

// A retune of channel `channel` before block `block` runs.
struct retune_at {
  size_t channel;
  int64_t block;
  tuning to;
};

// Feeds the capture through one front end in pieces of `piece` samples; channel
// i joins before block start[i] and runs every block from then on.
std::vector<channel_run> run_bank(int64_t fs, const std::vector<cf32>& x,
                                  const std::vector<tuning>& channels,
                                  const std::vector<int64_t>& start = {}, size_t piece = 131072,
                                  const std::vector<retune_at>& retunes = {}) {
  dsp::bank_layout layout;
  EXPECT_TRUE(dsp::design_bank_layout(layout, fs, false));
  dsp::front_end front;
  EXPECT_TRUE(dsp::design_front_end(front, layout));
  dsp::spectrum_block block;
  dsp::make_spectrum_block(layout, block);
  std::vector<dsp::bank_channel> ch(channels.size());
  std::vector<channel_run> runs(channels.size());
  std::vector<bool> joined(channels.size(), false);
  size_t pos = 0;
  while (pos < x.size()) {
    bool ready = false;
    pos +=
        dsp::feed_front_end(front, x.data() + pos, std::min(piece, x.size() - pos), block, ready);
    if (!ready) continue;
    for (size_t i = 0; i < ch.size(); ++i) {
      if (!joined[i] && block.sequence >= (start.empty() ? 0 : start[i])) {
        EXPECT_TRUE(dsp::design_channel(ch[i], layout, channels[i].centre, channels[i].rate));
        joined[i] = true;
      }
      if (!joined[i]) continue;
      for (const retune_at& r : retunes) {
        if (r.channel == i && r.block == block.sequence) {
          EXPECT_TRUE(dsp::retune_channel(ch[i], r.to.centre, r.to.rate));
          runs[i].at_retune = runs[i].out.size();
        }
      }
      const bool fresh = runs[i].out.empty();
      dsp::run_channel(ch[i], block, runs[i].out);
      if (fresh) runs[i].first = ch[i].next_index - static_cast<int64_t>(runs[i].out.size());
    }
  }
  return runs;
}

// Samples per capture long enough for `outputs` outputs at the slowest rate.
size_t capture_length(int64_t fs, int64_t rate, size_t outputs) {
  return static_cast<size_t>(static_cast<double>(outputs) * static_cast<double>(fs) / rate) +
         200000;
}

double level_db(const std::vector<cf32>& v, size_t from) {
  double e = 0;
  for (size_t i = from; i < v.size(); ++i) e += std::norm(std::complex<double>(v[i]));
  return 10 * std::log10(e / static_cast<double>(v.size() - from) + 1e-300);
}

struct layout_case {
  int64_t fs;
  int32_t size;  // verify: 0 means "a multiple of 4 near fs / 500"
};

TEST(ChannelBank, LayoutPicksBinsOf500HzOrTheNearestGoodSize) {
  const layout_case cases[] = {
      // input:       verify:
      {20000000, 40000}, {8000000, 16000}, {2400000, 4800}, {2000100, 0},  // not a multiple of 500
      {2002000, 4004},   {10000002, 0},
  };
  for (const layout_case& c : cases) {
    dsp::bank_layout l;
    ASSERT_TRUE(dsp::design_bank_layout(l, c.fs, false)) << c.fs;
    if (c.size != 0) {
      EXPECT_EQ(l.size, c.size) << c.fs;
    }
    EXPECT_EQ(l.size % 4, 0) << c.fs;
    EXPECT_NEAR(l.size, c.fs / 500.0, 40) << c.fs;
    EXPECT_EQ(l.overlap, l.size / 4);
    EXPECT_EQ(l.advance, l.size - l.overlap);
  }
  dsp::bank_layout l;
  EXPECT_FALSE(dsp::design_bank_layout(l, 100, false));
}

TEST(ChannelBank, UsableBandRule) {
  struct fit_case {
    int64_t fs, offset, rate;
    bool fits;
  };
  const fit_case cases[] = {
      // input:                         verify:
      {20000000, 0, 16000000, true},  // exactly 0.4 fs either side
      {20000000, 0, 16000002, false},
      {20000000, 6976000, 2048000, true},  // 6.976M + 1.024M = 8M
      {20000000, -6976001, 2048000, false},
      {2000000, 0, 2048000, false},
      {2000000, 675000, 250000, true},
      {2000000, 675001, 250000, false},
      // extremes a caller may pass unchecked: refused, never overflowing
      {20000000, INT64_MIN, 250000, false},
      {20000000, INT64_MAX, 250000, false},
      {20000000, 0, INT64_MAX, false},
      {INT64_MAX, 0, 250000, false},
  };
  for (const fit_case& c : cases)
    EXPECT_EQ(dsp::channel_fits(c.fs, c.offset, c.rate), c.fits) << c.offset << " " << c.rate;
}

struct quality_case {
  std::string name;
  int64_t fs;
  int64_t centre;
  int64_t rate;
  bool resampled;
};

const quality_case quality_cases[] = {
    {"250k_exact", 20000000, 1234567, 250000, false},
    {"2048k_exact", 20000000, -3300000, 2048000, false},
    {"24k_low", 20000000, 5000123, 24000, true},
    {"25k_airband", 20000000, -7000000, 25000, true},
    {"250500_odd", 20000000, 2500, 250500, true},
    {"1M_at_10M", 10000000, 777, 1000000, false},
    {"edge_240k", 2400000, 840000, 240000, false},  // 0.84M + 0.12M = 0.4 fs
    {"odd_capture", 2000100, -300000, 250000, true},
    // Bins that reach or pass the spectrum's end and wrap to the other one.
    {"wrap_250k", 2400000, 1075000, 250000, false},
    {"wrap_24k", 2400000, -1188000, 24000, true},
};

void PrintTo(const quality_case& c, std::ostream* os) {
  *os << c.name;
}

class Quality : public ::testing::TestWithParam<quality_case> {};

// Tones inside the pass band and strong ones outside: the channel's output
// equals the ideal double-precision down-converter of the same capture.
TEST_P(Quality, EqualsIdealDownConverter) {
  const quality_case& q = GetParam();
  const double r = static_cast<double>(q.rate);
  const double c = static_cast<double>(q.centre);
  const std::vector<tone> tones = {
      {0.3, c + 0.01 * r, 0.1},  {0.2, c - 0.37 * r, 1.0}, {0.1, c + 0.25 * r, 2.0},
      {0.05, c + 0.39 * r, 3.0}, {0.5, c + 0.7 * r, 0.5},  {0.5, c - 1.3 * r, 0.7},
  };
  const auto x =
      dsp_test::make_capture(static_cast<double>(q.fs), tones, capture_length(q.fs, q.rate, 800));
  const auto runs = run_bank(q.fs, x, {{q.centre, q.rate}});
  dsp::bank_layout l;
  dsp::design_bank_layout(l, q.fs, false);
  dsp::bank_channel ch;
  ASSERT_TRUE(dsp::design_channel(ch, l, q.centre, q.rate));
  EXPECT_EQ(ch.resampler != nullptr, q.resampled);
  const channel_run& run = runs[0];
  // The reference's own transition narrows with its span; the narrow channels
  // keep a shorter one only to bound the test's time.
  const double span = static_cast<double>(q.fs) / r <= 100 ? 64 : 32;
  // Both see zeros before index 0, but their filters answer the signal's onset
  // differently: compare from where neither window reaches index 0.
  const size_t skip =
      static_cast<size_t>((l.overlap + l.delay) * r / static_cast<double>(q.fs) + span) + 1;
  ASSERT_GT(run.out.size(), skip + 400);
  const size_t count = std::min<size_t>(500, run.out.size() - skip);
  std::vector<cf32> got(run.out.begin() + skip, run.out.begin() + skip + count);
  std::vector<dsp_test::cd> want(count);
  for (size_t i = 0; i < count; ++i)
    want[i] = dsp_test::reference_sample(x, static_cast<double>(q.fs), c, r, l.delay,
                                         run.first + static_cast<int64_t>(skip + i), span);
  const auto like = dsp_test::compare(got, want);
  EXPECT_GE(like.correlation, 0.999);
  EXPECT_NEAR(like.level_db, 0, 0.1);
  // In the unsigned bytes the programs send, at most one count apart.
  int worst_count = 0;
  double error = 0, power = 0;
  for (size_t i = 0; i < count; ++i) {
    error += std::norm(dsp_test::cd(got[i]) - want[i]);
    power += std::norm(want[i]);
    const cf32 w(static_cast<float>(want[i].real()), static_cast<float>(want[i].imag()));
    uint8_t a[2], b[2];
    dsp::convert_to_u8(&got[i], 1, 128, a);
    dsp::convert_to_u8(&w, 1, 128, b);
    worst_count = std::max({worst_count, std::abs(a[0] - b[0]), std::abs(a[1] - b[1])});
  }
  EXPECT_LE(worst_count, 1);
  std::printf(
      "%-12s correlation %.9f level %+.4f dB error %.1f dB bytes within %d bank filter %.0f dB "
      "bins %d\n",
      q.name.c_str(), like.correlation, like.level_db, 10 * std::log10(error / power), worst_count,
      ch.attenuation_db, ch.bins);
}

// A tone swept across the pass band and through the stop band up to the
// spectrum's ends (where the channel's bins wrap around).
TEST_P(Quality, FlatPassBandAndDeepStopBand) {
  const quality_case& q = GetParam();
  const double r = static_cast<double>(q.rate);
  const double c = static_cast<double>(q.centre);
  const double fs = static_cast<double>(q.fs);
  const size_t length = capture_length(q.fs, q.rate, 400);
  double worst_pass = 0, worst_stop = -300;
  for (double f : {-0.4, -0.3, -0.17, 0.0, 0.11, 0.25, 0.33, 0.4}) {
    const auto x = dsp_test::make_capture(fs, {{1.0, c + f * r, 0}}, length);
    const auto out = run_bank(q.fs, x, {{q.centre, q.rate}})[0].out;
    const double g = level_db(out, out.size() / 2);
    EXPECT_NEAR(g, 0, 0.1) << "tone at " << f << " x rate";
    worst_pass = std::max(worst_pass, std::fabs(g));
  }
  std::vector<double> stops;
  for (double f : {0.5, 0.52, 0.6, 0.75, 1.0, 1.5, 3.0}) {
    stops.push_back(c + f * r);
    stops.push_back(c - f * r);
  }
  // The far ends of the spectrum, where the bins of a channel near an edge wrap.
  stops.push_back(fs / 2 - 1000);
  stops.push_back(-fs / 2 + 1000);
  stops.push_back(c - fs + 0.1 * r);
  stops.push_back(c + fs - 0.1 * r);
  for (double f : stops) {
    if (std::fabs(f) >= fs / 2) continue;
    if (std::fabs(f - c) < 0.5 * r) continue;
    const auto x = dsp_test::make_capture(fs, {{1.0, f, 0}}, length);
    const auto out = run_bank(q.fs, x, {{q.centre, q.rate}})[0].out;
    const double g = level_db(out, out.size() / 2);
    EXPECT_LE(g, -70) << "tone at " << (f - c) / r << " x rate from the centre";
    worst_stop = std::max(worst_stop, g);
  }
  std::printf("%-12s pass band within %.4f dB, stop band %.1f dB\n", q.name.c_str(), worst_pass,
              worst_stop);
}

// A pure tone comes out as one unbroken tone: the phase advances by the same
// step at every sample, block edges included.
TEST_P(Quality, ToneHasNoStepAtBlockEdges) {
  const quality_case& q = GetParam();
  const double r = static_cast<double>(q.rate);
  const double f = 0.1234 * r;
  const auto x = dsp_test::make_capture(static_cast<double>(q.fs), {{0.5, q.centre + f, 0.3}},
                                        capture_length(q.fs, q.rate, 3000));
  const auto out = run_bank(q.fs, x, {{q.centre, q.rate}})[0].out;
  const double step = 2 * std::numbers::pi * f / r;
  double worst = 0, worst_level = 0;
  for (size_t i = out.size() / 4; i + 1 < out.size(); ++i) {
    const double d = std::arg(std::complex<double>(out[i + 1]) / std::complex<double>(out[i]));
    worst = std::max(worst, std::fabs(std::remainder(d - step, 2 * std::numbers::pi)));
    worst_level = std::max(worst_level, std::fabs(std::abs(out[i]) - 0.5));
  }
  EXPECT_LT(worst, 1e-3);
  EXPECT_LT(worst_level, 1e-3);
  std::printf("%-12s phase step off by at most %.2e rad, level by %.2e\n", q.name.c_str(), worst,
              worst_level);
}

INSTANTIATE_TEST_SUITE_P(Channels, Quality, ::testing::ValuesIn(quality_cases),
                         [](const auto& info) { return info.param.name; });

std::vector<cf32> noise_capture(size_t count) {
  std::vector<cf32> x(count);
  uint32_t s = 12345;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    const float a = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    s = s * 1664525u + 1013904223u;
    const float b = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    v = cf32(a, b);
  }
  return x;
}

const std::vector<tuning> several = {
    {1234567, 250000}, {-3300000, 2048000}, {5000123, 24000}, {2500, 250500}, {-6000000, 1000000}};

// Two channels of the same centre and rate, one from the start and one from a
// later block: the same samples at the same indices.
TEST(ChannelBank, LateChannelGivesTheSameSamples) {
  const int64_t fs = 20000000;
  const auto x = noise_capture(30000 * 14);
  std::vector<tuning> tunings;
  std::vector<int64_t> start;
  for (const tuning& t : several) {
    tunings.push_back(t);
    start.push_back(0);
    tunings.push_back(t);
    start.push_back(5);
  }
  const auto runs = run_bank(fs, x, tunings, start);
  for (size_t i = 0; i < runs.size(); i += 2) {
    const channel_run& a = runs[i];
    const channel_run& b = runs[i + 1];
    ASSERT_GT(b.first, a.first);
    ASSERT_FALSE(b.out.empty());
    const size_t offset = static_cast<size_t>(b.first - a.first);
    ASSERT_EQ(a.out.size(), offset + b.out.size()) << tunings[i].rate;
    EXPECT_EQ(0, std::memcmp(a.out.data() + offset, b.out.data(), b.out.size() * sizeof(cf32)))
        << tunings[i].rate;
  }
}

// The input cut anywhere: the same output, bit for bit.
TEST(ChannelBank, OutputDoesNotDependOnHowTheInputIsCut) {
  const int64_t fs = 20000000;
  const auto x = noise_capture(30000 * 6 + 123);
  const auto whole = run_bank(fs, x, several, {}, x.size());
  for (size_t piece : {size_t{1}, size_t{977}, size_t{29999}, size_t{131072}}) {
    const auto cut = run_bank(fs, x, several, {}, piece);
    for (size_t i = 0; i < several.size(); ++i) {
      ASSERT_EQ(cut[i].out.size(), whole[i].out.size()) << piece;
      EXPECT_EQ(0, std::memcmp(cut[i].out.data(), whole[i].out.data(),
                               whole[i].out.size() * sizeof(cf32)))
          << piece << " " << several[i].rate;
    }
  }
}

// The bytes the radios deliver are converted as documented.
TEST(ChannelBank, ByteInputsMatchFloatInput) {
  dsp::bank_layout l;
  ASSERT_TRUE(dsp::design_bank_layout(l, 2000000, false));
  std::vector<int8_t> s8(2 * 5000);
  std::vector<uint8_t> u8(2 * 5000);
  std::vector<cf32> f(5000);
  for (size_t i = 0; i < f.size(); ++i) {
    const int a = static_cast<int>((i * 37) % 256) - 128,
              b = static_cast<int>((i * 91) % 256) - 128;
    s8[2 * i] = static_cast<int8_t>(a);
    s8[2 * i + 1] = static_cast<int8_t>(b);
    u8[2 * i] = static_cast<uint8_t>(a + 128);
    u8[2 * i + 1] = static_cast<uint8_t>(b + 128);
    f[i] = cf32(a / 128.0f, b / 128.0f);
  }
  dsp::spectrum_block bf, bs, bu;
  for (auto* b : {&bf, &bs, &bu}) dsp::make_spectrum_block(l, *b);
  dsp::front_end ff, fsg, fu;
  for (auto* fe : {&ff, &fsg, &fu}) ASSERT_TRUE(dsp::design_front_end(*fe, l));
  bool rf = false, rs = false, ru = false;
  EXPECT_EQ(dsp::feed_front_end(ff, f.data(), f.size(), bf, rf), 3000u);
  EXPECT_EQ(dsp::feed_front_end(fsg, s8.data(), f.size(), bs, rs), 3000u);
  EXPECT_EQ(dsp::feed_front_end(fu, u8.data(), f.size(), bu, ru), 3000u);
  ASSERT_TRUE(rf && rs && ru);
  EXPECT_EQ(0, std::memcmp(bf.bins.get(), bs.bins.get(), sizeof(cf32) * l.size));
  EXPECT_EQ(0, std::memcmp(bf.bins.get(), bu.bins.get(), sizeof(cf32) * l.size));
}

// One channel retunes (its centre, or its rate) before a block: from that
// block on it is what a channel tuned there gives, and the others' samples
// are identical to a run without the retune.
TEST(ChannelBank, RetuneWithinOneBlockLeavesOthersAlone) {
  const int64_t fs = 20000000;
  const auto x = noise_capture(30000 * 12);
  const int64_t at = 6;
  struct retune_case {
    tuning from, to;
    size_t settle;  // outputs after the retune that still see the old tuning
  };
  const retune_case cases[] = {
      {{1000000, 250000}, {-2345678, 250000}, 0},  // centre, bank rate exact
      {{1000000, 250000}, {1000000, 2048000}, 0},  // rate
      {{1000000, 250000}, {3000000, 24000}, 0},    // both, resampled
      {{5000123, 24000}, {-5000000, 24000}, 120},  // centre, resampler memory
  };
  for (const retune_case& rc : cases) {
    const std::vector<tuning> plain = {{-4000000, 250000}, rc.from, {6000000, 24000}};
    const auto before = run_bank(fs, x, plain);
    const auto after = run_bank(fs, x, plain, {}, 131072, {{1, at, rc.to}});
    for (size_t i : {size_t{0}, size_t{2}}) {
      ASSERT_EQ(before[i].out.size(), after[i].out.size());
      EXPECT_EQ(0, std::memcmp(before[i].out.data(), after[i].out.data(),
                               before[i].out.size() * sizeof(cf32)));
    }
    // The retuned channel against one tuned there from the start: their last
    // samples line up (same capture position, same rate grid).
    const auto target = run_bank(fs, x, {rc.to})[0];
    const std::vector<cf32>& got = after[1].out;
    const size_t produced_new = got.size() - after[1].at_retune;
    ASSERT_LE(produced_new, target.out.size());
    ASSERT_GT(produced_new, rc.settle);
    const size_t n = produced_new - rc.settle;
    EXPECT_EQ(0, std::memcmp(got.data() + got.size() - n, target.out.data() + target.out.size() - n,
                             n * sizeof(cf32)))
        << rc.to.centre << " " << rc.to.rate;
  }
}

// Every rate is delivered without drift: after any number of blocks the output
// index is rate x capture samples / fs within one block, at indices far from 0.
TEST(ChannelBank, NoDriftAtAnyRate) {
  const int64_t rates[] = {250000, 2048000, 25000, 250500, 12345, 1000000};
  for (int64_t fs : {int64_t{20000000}, int64_t{2000100}}) {
    dsp::bank_layout l;
    ASSERT_TRUE(dsp::design_bank_layout(l, fs, false));
    dsp::spectrum_block block;
    dsp::make_spectrum_block(l, block);
    for (int64_t rate : rates) {
      if (5 * rate > 4 * fs) continue;
      dsp::bank_channel ch;
      ASSERT_TRUE(dsp::design_channel(ch, l, 0, rate));
      std::vector<cf32> out;
      const int64_t first_block = 1000000000;
      for (int64_t b = first_block; b < first_block + 3000; ++b) {
        block.sequence = b;
        out.clear();
        dsp::run_channel(ch, block, out);
        const double ideal = static_cast<double>(rate) * static_cast<double>((b + 1) * l.advance) /
                             static_cast<double>(fs);
        ASSERT_NEAR(static_cast<double>(ch.next_index), ideal,
                    static_cast<double>(rate) * l.advance / static_cast<double>(fs) + 64)
            << fs << " " << rate << " block " << b;
      }
    }
  }
}

TEST(ChannelBank, RefusesWhatCannotBeDelivered) {
  dsp::bank_layout l;
  ASSERT_TRUE(dsp::design_bank_layout(l, 20000000, false));
  dsp::bank_channel ch;
  EXPECT_FALSE(dsp::design_channel(ch, l, 0, 999));
  EXPECT_FALSE(dsp::design_channel(ch, l, 0, 16000001));
  EXPECT_FALSE(dsp::design_channel(ch, l, 9000000, 2048000));
  EXPECT_TRUE(dsp::design_channel(ch, l, 0, 250000));
  EXPECT_FALSE(dsp::retune_channel(ch, 9500000, 2048000));
  EXPECT_EQ(ch.rate, 250000);
}

TEST(ChannelBank, ConvertsToUnsignedBytes) {
  struct byte_case {
    cf32 in;
    float scale;
    uint8_t re, im;
  };
  const byte_case cases[] = {
      // input:                 verify:
      {{0.0f, 0.0f}, 128, 128, 128},        {{0.5f, -0.5f}, 128, 192, 64},
      {{1.0f, -1.0f}, 128, 255, 0},          // saturates at the top, 128 - 128 at the bottom
      {{0.0039f, -0.0039f}, 128, 128, 128},  // 0.4992 rounds to 0
      {{0.0040f, -0.0040f}, 128, 129, 127},  // 0.512 rounds away
      {{0.25f, 0.25f}, 1024, 255, 255},      // gain 8 saturates
      {{-3.0f, 3.0f}, 128, 0, 255},
  };
  for (const byte_case& c : cases) {
    uint8_t out[2];
    dsp::convert_to_u8(&c.in, 1, c.scale, out);
    EXPECT_EQ(out[0], c.re) << c.in.real();
    EXPECT_EQ(out[1], c.im) << c.in.imag();
  }
}

}  // namespace

namespace {

// The front end on this thread, the channels designed and run on three
// workers at once (each channel owned by one worker): the same samples as
// one thread gives. Under the thread checker this also covers the plan cache.
TEST(ChannelBank, ChannelsRunOnWorkerThreads) {
  const int64_t fs = 8000000;
  const auto x = noise_capture(12000 * 8);
  const std::vector<tuning> tunings = {{100000, 250000},  {-2000000, 1024000}, {1500000, 24000},
                                       {-700000, 250500}, {3000000, 96000},    {0, 2000000}};
  const auto alone = run_bank(fs, x, tunings);
  dsp::bank_layout l;
  ASSERT_TRUE(dsp::design_bank_layout(l, fs, false));
  dsp::front_end front;
  ASSERT_TRUE(dsp::design_front_end(front, l));
  std::vector<dsp::bank_channel> ch(tunings.size());
  std::vector<std::vector<cf32>> out(tunings.size());
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = w; i < ch.size(); i += 3)
        EXPECT_TRUE(dsp::design_channel(ch[i], l, tunings[i].centre, tunings[i].rate));
    });
  }
  for (auto& t : workers) t.join();
  dsp::spectrum_block block;
  dsp::make_spectrum_block(l, block);
  size_t pos = 0;
  while (pos < x.size()) {
    bool ready = false;
    pos += dsp::feed_front_end(front, x.data() + pos, x.size() - pos, block, ready);
    if (!ready) continue;
    workers.clear();
    for (size_t w = 0; w < 3; ++w) {
      workers.emplace_back([&, w] {
        for (size_t i = w; i < ch.size(); i += 3) dsp::run_channel(ch[i], block, out[i]);
      });
    }
    for (auto& t : workers) t.join();
  }
  for (size_t i = 0; i < ch.size(); ++i) {
    ASSERT_EQ(out[i].size(), alone[i].out.size()) << i;
    EXPECT_EQ(0, std::memcmp(out[i].data(), alone[i].out.data(), out[i].size() * sizeof(cf32)))
        << i;
  }
}

}  // namespace
