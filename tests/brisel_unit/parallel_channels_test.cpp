// The per-channel stage of -P: the plan for a run's settings, the chain's
// squelch block and levels, each channel's own audio and squelch from one
// shared front end, and outputs that do not depend on how the input is cut.
#include "parallel_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "demodulators.h"
#include "settings.h"
#include "tuning.h"

using namespace brisel;

namespace {

std::unique_ptr<receiver_settings> am_settings(std::vector<uint32_t> channels) {
  auto s = std::make_unique<receiver_settings>();
  reset_receiver_state(*s);
  s->demodulator = demodulate_am;
  s->squelch_level = 30;
  for (uint32_t f : channels) s->channels[s->channel_count++] = f;
  return s;
}

TEST(ParallelChannels, ChainIsTheSingleChannelsFromItsDecimatorOn) {
  struct row {
    const char* what;
    uint32_t rate;  // input: -s (times -o)
    int32_t oversampling;
    int32_t block_pairs;  // verify
  };
  const row rows[] = {
      {"the defaults", 24000, 42, 3120},
      {"-s 170k -o 4 (-W)", 680000, 2, 65536},
      {"-s 1.2M", 1200000, 1, 131072},
  };
  for (const row& r : rows) {
    auto s = am_settings({118100000, 118125000});
    s->sample_rate = r.rate;
    const receiver_settings chain = chain_settings_for(*s);
    receiver_settings single = *s;
    plan_channel(single, 0);
    EXPECT_EQ(chain.input_oversampling, r.oversampling) << r.what;
    EXPECT_EQ(chain.level_scale, single.level_scale) << r.what;
    EXPECT_EQ(chain.channel_count, 1) << r.what << ": the squelch mutes, never hops";
    EXPECT_EQ(squelch_block_pairs(chain), r.block_pairs) << r.what;
  }
  // -E: the band above each frequency is cut, so the plan holds its centre.
  auto s = am_settings({118100000});
  s->lower_edge = 1;
  const capture_plan p = plan_parallel_capture(*s);
  ASSERT_TRUE(p.accepted);
  EXPECT_EQ(p.channels[0], 118112000u);
}

// An AM station on the first of two channels, nothing on the second: one
// front end, two channels, each its own squelch and audio.
struct two_channels {
  std::unique_ptr<receiver_settings> s = am_settings({118100000, 118125000});
  receiver_settings chain = chain_settings_for(*s);
  capture_plan plan = plan_parallel_capture(*s);
  dsp::bank_layout layout;
  dsp::front_end front;
  dsp::spectrum_block block;
  std::vector<parallel_channel> channels = std::vector<parallel_channel>(2);

  two_channels() {
    EXPECT_TRUE(plan.accepted);
    EXPECT_TRUE(dsp::design_bank_layout(layout, plan.capture_rate, false));
    EXPECT_TRUE(dsp::design_front_end(front, layout));
    dsp::make_spectrum_block(layout, block);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_TRUE(design_parallel_channel(channels[i], layout, plan.offsets[i], plan.channels[i],
                                          chain, nullptr));
  }
  // Feeds the input in pieces of the given length.
  void feed(const std::vector<dsp::cf32>& in, size_t piece) {
    for (size_t at = 0; at < in.size();) {
      const size_t n = std::min(piece, in.size() - at);
      size_t done = 0;
      while (done < n) {
        bool ready = false;
        done += dsp::feed_front_end(front, in.data() + at + done, n - done, block, ready);
        if (ready)
          for (parallel_channel& c : channels) run_parallel_channel(c, chain, block);
      }
      at += n;
    }
  }
};

std::vector<dsp::cf32> am_station(const capture_plan& plan, double seconds) {
  const double fs = plan.capture_rate;
  const double offset = static_cast<double>(plan.offsets[0]);
  std::vector<dsp::cf32> x(static_cast<size_t>(seconds * fs));
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / fs;
    const double envelope = 0.2 * (1 + 0.5 * std::cos(2 * std::numbers::pi * 1000 * t));
    x[n] = std::polar(
        static_cast<float>(envelope),
        static_cast<float>(std::fmod(2 * std::numbers::pi * offset * t, 2 * std::numbers::pi)));
  }
  return x;
}

TEST(ParallelChannels, EachChannelHasItsOwnAudioAndSquelch) {
  two_channels b;
  b.feed(am_station(b.plan, 0.5), 131072);
  const parallel_channel& on = b.channels[0];
  const parallel_channel& off = b.channels[1];
  ASSERT_GE(on.audio.size(), 3u * 3120);
  EXPECT_EQ(on.audio.size() % 3120, 0u) << "whole squelch blocks";
  EXPECT_EQ(off.audio.size(), on.audio.size()) << "the channels stay in step";
  EXPECT_TRUE(on.open);
  EXPECT_EQ(on.opened, 1);
  EXPECT_FALSE(off.open);
  EXPECT_EQ(off.opened, 0);
  EXPECT_TRUE(std::all_of(off.audio.begin(), off.audio.end(), [](int16_t v) { return v == 0; }));
  // The envelope at the single channel's level: 0.2 x 128 bytes summed over
  // 42 pairs, times the level scale (6), swinging by half of it at 1 kHz.
  double lo = 1e9, hi = -1e9;
  for (size_t i = 3120; i < on.audio.size(); ++i) {
    lo = std::min<double>(lo, on.audio[i]);
    hi = std::max<double>(hi, on.audio[i]);
  }
  const double mean = 0.2 * 128 * 42 * 6;
  EXPECT_NEAR(hi, 1.5 * mean, 0.03 * mean);
  EXPECT_NEAR(lo, 0.5 * mean, 0.03 * mean);
}

TEST(ParallelChannels, OutputDoesNotDependOnTheCut) {
  const std::vector<dsp::cf32> in = am_station(two_channels().plan, 0.2);
  two_channels whole, cut;
  whole.feed(in, in.size());
  cut.feed(in, 1237);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(whole.channels[i].audio, cut.channels[i].audio) << i;
}

}  // namespace
