// The capture for every channel at once: the smallest rate of the grid, a
// centre that keeps every channel in the usable band and the radio's DC spur
// off every channel, the refusal of lists no capture holds, and the report.
#include "capture_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/channel_bank.h"
#include "radio/hardware_limits.h"

using namespace brisel;

namespace {

std::vector<uint32_t> band(uint32_t first, uint32_t step, int count) {
  std::vector<uint32_t> v;
  for (int i = 0; i < count; ++i) v.push_back(first + static_cast<uint32_t>(i) * step);
  return v;
}

// An oracle built on dsp::channel_fits alone: whether some centre at rate fs
// keeps every channel inside the usable band, in the radio's range and at
// least rate / 2 from every channel. The set of such centres is a union of
// intervals whose ends are the ends of the fit interval or channel +- the
// spur margin, so checking those points is enough.
bool centre_exists(const std::vector<uint32_t>& channels, int64_t fs, int64_t rate) {
  const auto valid = [&](int64_t centre) {
    if (centre < radio::MIN_FREQUENCY || centre >= radio::MAX_FREQUENCY) return false;
    for (uint32_t c : channels) {
      const int64_t offset = int64_t{c} - centre;
      if (!dsp::channel_fits(fs, offset, rate)) return false;
      if (2 * (offset < 0 ? -offset : offset) < rate) return false;
    }
    return true;
  };
  // The largest offset channel_fits takes, by bisection on it.
  int64_t low = -1, high = fs;
  while (high - low > 1) {
    const int64_t mid = (low + high) / 2;
    (dsp::channel_fits(fs, mid, rate) ? low : high) = mid;
  }
  const int64_t lo = *std::min_element(channels.begin(), channels.end());
  const int64_t hi = *std::max_element(channels.begin(), channels.end());
  const int64_t margin = (rate + 1) / 2;
  std::vector<int64_t> points = {hi - low, lo + low, radio::MIN_FREQUENCY,
                                 radio::MAX_FREQUENCY - 1};
  for (uint32_t c : channels) {
    points.push_back(int64_t{c} - margin);
    points.push_back(int64_t{c} + margin);
  }
  for (int64_t p : points)
    if (valid(p)) return true;
  return false;
}

// The lists a refusal suggests ("for example 118.000-133.975 MHz and
// 134.000 MHz"), as ranges of Hz.
std::vector<std::pair<int64_t, int64_t>> suggested_lists(std::string refusal) {
  // "118.000" or "400.0225" as Hz.
  const auto hz = [](const std::string& mhz) {
    const size_t dot = mhz.find('.');
    std::string fraction = mhz.substr(dot + 1);
    fraction.resize(6, '0');
    return std::stoll(mhz.substr(0, dot)) * 1000000 + std::stoll(fraction);
  };
  std::vector<std::pair<int64_t, int64_t>> lists;
  const size_t from = refusal.find("for example ");
  if (from == std::string::npos) return lists;
  std::string tail = refusal.substr(from + 12);
  tail = tail.substr(0, tail.rfind(".\n"));
  for (size_t at; (at = tail.find(" and ")) != std::string::npos;) tail.replace(at, 5, ", ");
  tail += ", ";
  for (size_t start = 0, end; (end = tail.find(", ", start)) != std::string::npos;
       start = end + 2) {
    const std::string item = tail.substr(start, end - start - 4);  // without " MHz"
    const size_t dash = item.find('-');
    const int64_t first = hz(item.substr(0, dash));
    lists.emplace_back(first, dash == std::string::npos ? first : hz(item.substr(dash + 1)));
  }
  return lists;
}

// The plan's centre fits every channel and misses every channel's band, its
// rate is on the grid, and no lower rate of the grid has such a centre.
void expect_sound(const std::vector<uint32_t>& channels, int64_t rate, const capture_plan& p) {
  ASSERT_TRUE(p.accepted) << p.refusal;
  EXPECT_TRUE(capture_rate_allowed(p.capture_rate));
  ASSERT_EQ(p.channels.size(), p.offsets.size());
  for (size_t i = 0; i < p.channels.size(); ++i) {
    const int64_t offset = int64_t{p.channels[i]} - p.centre_hz;
    EXPECT_EQ(p.offsets[i], offset);
    EXPECT_TRUE(dsp::channel_fits(p.capture_rate, offset, rate)) << p.channels[i];
    EXPECT_GE(2 * (offset < 0 ? -offset : offset), rate) << "spur on " << p.channels[i];
    EXPECT_GE(offset < 0 ? -offset : offset, p.spur_distance);
  }
  for (uint32_t c : channels)
    EXPECT_TRUE(std::binary_search(p.channels.begin(), p.channels.end(), c)) << c;
  int64_t lower = int64_t{p.capture_rate} - CAPTURE_RATE_STEP;
  while (lower >= radio::MIN_SAMPLE_RATE && !capture_rate_allowed(lower))
    lower -= CAPTURE_RATE_STEP;
  if (lower >= radio::MIN_SAMPLE_RATE) {
    EXPECT_FALSE(centre_exists(channels, lower, rate)) << "a smaller rate works: " << lower;
  }
}

TEST(CapturePlan, Grid) {
  struct row {
    int64_t rate;  // input:
    bool allowed;  // verify:
  };
  const row rows[] = {
      {2000000, true},    // 4000 = 2^5 x 5^3
      {20000000, true},   // 40000 = 2^6 x 5^4
      {1998000, false},   // below the radio
      {20002000, false},  // above it
      {2001000, false},   // not a multiple of 2 kHz
      {2006000, false},   // 4012 = 4 x 17 x 59
      {2002000, true},    // 4004 = 4 x 7 x 11 x 13
  };
  for (const row& r : rows) EXPECT_EQ(capture_rate_allowed(r.rate), r.allowed) << r.rate;
  int count = 0;
  int64_t previous = 0;
  double widest = 0;
  for (int64_t fs = radio::MIN_SAMPLE_RATE; fs <= radio::MAX_SAMPLE_RATE; fs += 2000) {
    if (!capture_rate_allowed(fs)) continue;
    if (previous > 0) widest = std::max(widest, static_cast<double>(fs - previous) / previous);
    previous = fs;
    ++count;
  }
  // What the header promises.
  EXPECT_EQ(count, 492);
  EXPECT_LT(widest, 0.021);
}

TEST(CapturePlan, Accepted) {
  struct row {
    const char* name;  // input:
    std::vector<uint32_t> channels;
    int64_t rate;
    uint32_t capture_rate;  // verify:
    int64_t centre;
    int64_t spur_distance;
    size_t distinct;
  };
  const row rows[] = {
      // A quarter of the capture above the channel, as the scanner tunes.
      {"one channel", {118000000}, 24000, 2000000, 118500000, 500000, 1},
      {"one, repeated", {118000000, 118000000, 118000000}, 24000, 2000000, 118500000, 500000, 1},
      // Between the two, 12.5 kHz from each: beyond both filters' 12 kHz edge.
      {"two adjacent", {118025000, 118000000}, 24000, 2000000, 118012500, 12500, 2},
      {"adjacent, repeated",
       {118000000, 118025000, 118000000},
       24000,
       2000000,
       118012500,
       12500,
       2},
      // Too close for the spur between them: above both, fs / 4 away.
      {"overlapping", {118000000, 118010000}, 24000, 2000000, 118510000, 500000, 2},
      // 8 fs - 240000 >= 20 x 5 MHz needs 12.53 MS/s; 12544000 = 500 x 2^9 x 7^2.
      {"two far apart", {110000000, 100000000}, 24000, 12544000, 105000000, 5000000, 2},
      // 15.975 MHz of centres plus 24 kHz: 15.999 MHz of the 16 MHz usable at
      // 20 MS/s, the spur between the middle two channels.
      {"airband 640", band(118000000, 25000, 640), 24000, 20000000, 125987500, 12500, 640},
      // The same channels in reverse order.
      {"airband reversed",
       [] {
         auto v = band(118000000, 25000, 640);
         std::reverse(v.begin(), v.end());
         return v;
       }(),
       24000, 20000000, 125987500, 12500, 640},
      // Near the bottom of the radio's range the centre still goes above.
      {"low channel", {1000000}, 24000, 2000000, 1500000, 500000, 1},
      // A wide channel: fs / 4 + 100 kHz <= 0.4 fs from 2 MS/s already.
      {"wide channel", {433920000}, 200000, 2000000, 434420000, 500000, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const capture_plan p = plan_capture(r.channels, r.rate);
    expect_sound(r.channels, r.rate, p);
    EXPECT_EQ(p.capture_rate, r.capture_rate);
    EXPECT_EQ(p.centre_hz, r.centre);
    EXPECT_EQ(p.spur_distance, r.spur_distance);
    EXPECT_EQ(p.channels.size(), r.distinct);
    EXPECT_EQ(p.repeated, static_cast<int32_t>(r.channels.size() - r.distinct));
    EXPECT_EQ(p.refusal, "");
  }
}

TEST(CapturePlan, Refused) {
  struct row {
    const char* name;  // input:
    std::vector<uint32_t> channels;
    int64_t rate;
    std::string refusal;  // verify:
  };
  const row rows[] = {
      {"none", {}, 24000, "Give at least one channel to capture.\n"},
      {"too many", band(118000000, 1000, 1281), 24000,
       "At most 1280 channels are captured at once; 1281 were given.\n"},
      {"channel too wide",
       {118000000},
       10000000,
       "A channel 10000000 Hz wide does not fit into one capture beside the radio's centre "
       "spur.\n"},
      {"absurd rate",
       {118000000},
       INT64_MAX,
       "A channel 9223372036854775807 Hz wide does not fit into one capture beside the radio's "
       "centre spur.\n"},
      {"no rate",
       {118000000},
       0,
       "A channel 0 Hz wide does not fit into one capture beside the radio's centre spur.\n"},
      // One channel more than the airband row above: 16.024 MHz.
      {"just over", band(118000000, 25000, 641), 24000,
       "The channels span 16.024 MHz (118.000 to 134.000 MHz, each 24 kHz wide); one capture "
       "holds 16.000 MHz: split them into two lists, for example 118.000-133.975 MHz and "
       "134.000 MHz.\n"},
      {"118 to 142", band(118000000, 25000, 961), 24000,
       "The channels span 24.024 MHz (118.000 to 142.000 MHz, each 24 kHz wide); one capture "
       "holds 16.000 MHz: split them into two lists, for example 118.000-133.975 MHz and "
       "134.000-142.000 MHz.\n"},
      {"many lists",
       {100000000, 200000000, 300000000, 400000000, 400010000},
       12500,
       "The channels span 300.0225 MHz (100.000 to 400.010 MHz, each 12500 Hz wide); one "
       "capture holds 16.000 MHz: split them into four lists, for example 100.000 MHz, "
       "200.000 MHz, 300.000 MHz and 400.000-400.010 MHz.\n"},
      {"more than four lists",
       {100000000, 120000000, 140000000, 160000000, 180000000},
       24000,
       "The channels span 80.024 MHz (100.000 to 180.000 MHz, each 24 kHz wide); one capture "
       "holds 16.000 MHz: split them into five lists, for example 100.000 MHz, 120.000 MHz, "
       "... and 180.000 MHz.\n"},
      // 9.014 MHz, but 10 kHz apart: the spur has to go outside them, and then
      // 0.4 x 20 MS/s holds 7.976 MHz of centres.
      {"packed", band(118000000, 10000, 900), 24000,
       "The channels span 9.014 MHz (118.000 to 126.990 MHz, each 24 kHz wide) with no room "
       "between them for the radio's centre spur; one capture holds 16.000 MHz: split them "
       "into two lists, for example 118.000-125.970 MHz and 125.980-126.990 MHz.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const capture_plan p = plan_capture(r.channels, r.rate);
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.refusal, r.refusal);
    EXPECT_EQ(capture_report(p), "");
    if (!r.channels.empty() && r.rate > 0 && r.rate <= radio::MAX_SAMPLE_RATE &&
        r.channels.size() <= static_cast<size_t>(MAX_PLAN_CHANNELS)) {
      EXPECT_FALSE(centre_exists(r.channels, radio::MAX_SAMPLE_RATE, r.rate));
    }
  }
}

// Random sets (seeded): clusters of channels on 12.5 and 25 kHz rasters or
// anywhere, with repeats, at several channel rates. Every accepted plan is
// sound and minimal; every refused list has no centre even at 20 MS/s; the
// lists a refusal suggests each get a plan.
TEST(CapturePlan, RandomSets) {
  std::mt19937_64 random(18);
  const int64_t rates[] = {8000, 12500, 24000, 48000, 200000};
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t rate = rates[random() % 5];
    const int count = 1 + static_cast<int>(random() % (trial % 10 == 0 ? 300 : 12));
    const int64_t window = 1 + static_cast<int64_t>(random() % 20000000);
    const int64_t base = 30000000 + static_cast<int64_t>(random() % 1000000000);
    const int64_t raster = trial % 3 == 0 ? 1 : (trial % 3 == 1 ? 12500 : 25000);
    std::vector<uint32_t> channels;
    for (int i = 0; i < count; ++i) {
      const int64_t at = base + static_cast<int64_t>(random() % window) / raster * raster;
      channels.push_back(static_cast<uint32_t>(at));
      if (random() % 8 == 0) channels.push_back(static_cast<uint32_t>(at));  // a repeat
    }
    const capture_plan p = plan_capture(channels, rate);
    if (p.accepted) {
      ++accepted;
      expect_sound(channels, rate, p);
    } else {
      ++refused;
      EXPECT_FALSE(centre_exists(channels, radio::MAX_SAMPLE_RATE, rate)) << p.refusal;
      EXPECT_NE(p.refusal.find("; one capture holds 16.000 MHz: split them into "),
                std::string::npos)
          << p.refusal;
      if (p.refusal.find("...") != std::string::npos) continue;
      // Every channel in exactly one suggested list, and each list planned.
      const auto lists = suggested_lists(p.refusal);
      EXPECT_GE(lists.size(), 2u) << p.refusal;
      size_t covered = 0;
      for (const auto& [first, last] : lists) {
        std::vector<uint32_t> part;
        for (uint32_t c : channels)
          if (c >= first && c <= last) part.push_back(c);
        covered += part.size();
        EXPECT_TRUE(plan_capture(part, rate).accepted) << first << "-" << last;
      }
      EXPECT_EQ(covered, channels.size()) << p.refusal;
    }
  }
  // Both kinds are exercised.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 20);
}

TEST(CapturePlan, Report) {
  struct row {
    const char* name;  // input:
    std::vector<uint32_t> channels;
    int64_t rate;
    std::string report;  // verify:
  };
  const row rows[] = {
      {"airband", band(118000000, 25000, 640), 24000,
       "Capturing 640 channels from 118000000 to 133975000 Hz, 24000 Hz each.\n"
       "Tuned to 125987500 Hz, 12500 Hz from the nearest channel.\n"
       "Sampling at 20000000 Hz.\n"
       "Usable band 117987500 to 133987500 Hz.\n"},
      {"one channel given twice",
       {118000000, 118000000},
       24000,
       "Capturing 1 channel at 118000000 Hz, 24000 Hz wide (1 repeated frequency taken once).\n"
       "Tuned to 118500000 Hz, 500000 Hz from the nearest channel.\n"
       "Sampling at 2000000 Hz.\n"
       "Usable band 117700000 to 119300000 Hz.\n"},
      {"repeats",
       {118000000, 118025000, 118025000, 118000000, 118000000},
       24000,
       "Capturing 2 channels from 118000000 to 118025000 Hz, 24000 Hz each (3 repeated "
       "frequencies taken once).\n"
       "Tuned to 118012500 Hz, 12500 Hz from the nearest channel.\n"
       "Sampling at 2000000 Hz.\n"
       "Usable band 117212500 to 118812500 Hz.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(capture_report(plan_capture(r.channels, r.rate)), r.report);
  }
}

}  // namespace
