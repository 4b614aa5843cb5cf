// What the radio's band lets through to brisel: at the default 1.008 MS/s
// capture the baseband filter is 1.75 MHz wide, so a station about 1.008 MHz
// from the channel folds onto it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;

namespace {

// A station with a 1.5 kHz tone, nothing on the channel itself. input: where
// the station is, the band model; verify: how loud its tone is in brisel's
// audio. On an empty channel FM demodulates even a weak fold at full
// strength (about 4000 here); where the fold lands away from the channel,
// only the little that brisel's box low-pass leaks is heard.
TEST(BriselBand, AStationAFoldAwayIsHeardOnTheChannel) {
  struct row {
    const char* what;
    const char* station;  // input:
    bool ideal;
    double low, high;  // verify: the 1.5 kHz amplitude
  };
  const row rows[] = {
      {"1.008 MHz above, 0.9 dB down", "101.008M", false, 3000, 1e9},
      {"1.008 MHz above, ideal band", "101.008M", true, 0, 20},
      {"1.008 MHz below, 16 dB down", "98.992M", false, 3000, 1e9},
      {"2.016 MHz above, 30 dB down", "102.016M", false, 1000, 1e9},
      {"1.5 MHz above folds 492 kHz off the channel", "101.5M", false, 0, 400},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    testsupport::env_list env = {
        {"VRADIO_SOURCE", std::string("scene:fm:freq=") + r.station + ",tone=1500,dev=3k"},
        {"VRADIO_STOP_AFTER", "8"},
        {"VRADIO_SPEED", "2"}};
    if (r.ideal) env.push_back({"VRADIO_IDEAL_BAND", "1"});
    auto result = t.run({"-f", "100M", t.out}, env);
    EXPECT_EQ(result.exit_code, 1) << r.what << ": the stream stopped by itself";
    std::vector<double> x = testsupport::to_double(testsupport::read_s16(t.out));
    ASSERT_GT(x.size(), 6u * 3120) << r.what;
    x.erase(x.begin(), x.begin() + 1000);  // the filters settle
    double tone = testsupport::tone_amplitude(x, 24000, 1500);
    EXPECT_GE(tone, r.low) << r.what;
    EXPECT_LE(tone, r.high) << r.what;
  }
}

}  // namespace
