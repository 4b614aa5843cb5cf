// brisel -P: every channel of a band from one capture, on the virtual radio's
// multi-station scenes. Each -O file holds its own station and nothing of its
// neighbours; the mixed stream holds what is open; a list no capture holds is
// refused before the radio is touched; one channel gives the scanner's audio
// within the filters' difference; and the same works over a server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;

namespace {

constexpr double RATE = 24000;
// Audio of the first blocks left out: the filters and the squelch settle.
constexpr size_t SETTLE = 4000;

std::vector<double> audio_of(const std::string& path) {
  std::vector<double> x = testsupport::to_double(testsupport::read_s16(path));
  x.erase(x.begin(), x.begin() + static_cast<ptrdiff_t>(std::min(SETTLE, x.size())));
  return x;
}

// A sanitizer build reports on standard error and may still exit as usual.
void expect_no_sanitizer_report(const std::string& err) {
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

std::string file_for(const brisel_test_dir& t, uint32_t hz) {
  return t.dir.file("ch-" + std::to_string(hz) + ".raw");
}

// A band on the 25 kHz airband grid: AM stations with tones, a silent
// carrier, empty channels in between, and a little noise.
const char AM_BAND[] =
    "scene:periodic;am:freq=118.1M,tone=1k,depth=0.8,level=0.06;"
    "am:freq=118.15M,tone=1500,depth=0.8,level=0.06;carrier:freq=118.2M,level=0.05;"
    "noise:level=0.005";
const char FM_BAND[] =
    "scene:periodic;fm:freq=118.1M,tone=1k,dev=2.5k,level=0.06;"
    "fm:freq=118.15M,tone=1500,dev=2.5k,level=0.06;noise:level=0.005";

struct channel_case {
  uint32_t hz;
  double tone;  // 0: silence (squelch closed)
};

// Each file its station's tone and silence elsewhere; the files in step.
TEST(BriselParallel, EachFileHoldsItsStationAndSilenceElsewhere) {
  struct band_case {
    const char* what;
    std::vector<std::string> mode;
    const char* scene;
    std::vector<channel_case> channels;
  };
  const band_case bands[] = {
      {"AM",
       {"-M", "-l", "30"},
       AM_BAND,
       {{118075000, 0}, {118100000, 1000}, {118125000, 0}, {118150000, 1500}, {118175000, 0}}},
      {"FM",
       {"-l", "30"},
       FM_BAND,
       {{118075000, 0}, {118100000, 1000}, {118125000, 0}, {118150000, 1500}, {118175000, 0}}},
  };
  for (const band_case& b : bands) {
    brisel_test_dir t;
    std::vector<std::string> words = {"-P", "-f", "118075k:118175k:25k", "-O",
                                      t.dir.file("ch-%f.raw")};
    words.insert(words.end(), b.mode.begin(), b.mode.end());
    const auto r = t.run(words, {{"VRADIO_SOURCE", b.scene}, {"VRADIO_STOP_AFTER", "60"}}, 120s);
    EXPECT_EQ(r.exit_code, 1) << b.what << r.err;  // the stream stopped by itself
    EXPECT_TRUE(in_order(r.err, {"Capturing 5 channels from 118075000 to 118175000 Hz, 24000 Hz "
                                 "each.\n",
                                 "Sampling at "}))
        << r.err;
    expect_no_sanitizer_report(r.err);
    size_t length = 0;
    for (const channel_case& c : b.channels) {
      const std::string name = file_for(t, c.hz);
      const size_t bytes = testsupport::read_file(name).size();
      if (length == 0) length = bytes;
      EXPECT_EQ(bytes, length) << b.what << " " << c.hz << ": the files stay aligned";
      const std::vector<double> x = audio_of(name);
      ASSERT_GT(x.size(), 24000u) << b.what << " " << c.hz;
      if (c.tone == 0) {
        EXPECT_EQ(testsupport::rms(x), 0) << b.what << " " << c.hz << ": squelch closed";
        EXPECT_EQ(r.err.find("Channel " + std::to_string(c.hz) + " Hz."), std::string::npos);
      } else {
        EXPECT_NEAR(testsupport::dominant_frequency(x, RATE), c.tone, 5) << b.what << " " << c.hz;
        EXPECT_GT(testsupport::sinad_db(x, RATE, c.tone), 20) << b.what << " " << c.hz;
        EXPECT_NE(r.err.find("Channel " + std::to_string(c.hz) + " Hz.\n"), std::string::npos)
            << r.err;
      }
    }
  }
}

// With every channel open (no -l): a station's tone in its neighbours' files
// is at least 60 dB below its own. The figures are printed for the record.
TEST(BriselParallel, NeighboursHoldNothingOfAStation) {
  brisel_test_dir t;
  const char scene[] = "scene:periodic;am:freq=118.1M,tone=1k,depth=0.8,level=0.3";
  const auto r = t.run({"-P", "-M", "-f", "118075k:118125k:25k", "-O", t.dir.file("ch-%f.raw")},
                       {{"VRADIO_SOURCE", scene}, {"VRADIO_STOP_AFTER", "40"}}, 120s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  expect_no_sanitizer_report(r.err);
  const double own = testsupport::tone_amplitude(audio_of(file_for(t, 118100000)), RATE, 1000);
  ASSERT_GT(own, 1000);
  for (uint32_t hz : {118075000u, 118125000u}) {
    const double leak = testsupport::tone_amplitude(audio_of(file_for(t, hz)), RATE, 1000);
    const double down = 20 * std::log10(own / std::max(leak, 1e-3));
    std::printf("station at 118.1 MHz in the channel at %u Hz: %.1f dB down\n", hz, down);
    EXPECT_GE(down, 60) << hz;
  }
}

// Without -O: one stream, the sum of the open channels, as long as each
// channel's own output.
TEST(BriselParallel, MixedStreamHoldsWhatIsOpen) {
  brisel_test_dir t;
  const auto r = t.run({"-P", "-M", "-l", "30", "-f", "118075k:118175k:25k", t.out},
                       {{"VRADIO_SOURCE", AM_BAND}, {"VRADIO_STOP_AFTER", "60"}}, 120s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  expect_no_sanitizer_report(r.err);
  const std::vector<double> x = audio_of(t.out);
  ASSERT_GT(x.size(), 24000u);
  const double a = testsupport::tone_amplitude(x, RATE, 1000);
  const double b = testsupport::tone_amplitude(x, RATE, 1500);
  EXPECT_GT(a, 300);
  EXPECT_NEAR(20 * std::log10(a / b), 0, 1) << "both stations, at their own level";
  EXPECT_LT(testsupport::tone_amplitude(x, RATE, 1250), a / 1000);
}

// Refused before any radio call: a span no capture holds (with the split), and
// the output options that cannot go together.
TEST(BriselParallel, RefusalsComeBeforeTheRadio) {
  struct refusal_case {
    std::vector<std::string> words;
    std::string message;  // the start of what standard error says
  };
  const refusal_case cases[] = {
      {{"-P", "-f", "100M", "-f", "130M"},
       "The channels span 30.024 MHz (100.000 to 130.000 MHz, each 24 kHz wide); one capture holds "
       "16.000 MHz: split them"},
      {{"-P", "-f", "100M", "-O", "x-%f.raw", "-"}, "-O names one file per channel"},
      {{"-f", "100M", "-O", "x-%f.raw"}, "One file per channel (-O) needs -P.\n"},
      {{"-P", "-f", "100M", "-O", "x.raw"}, "The -O pattern 'x.raw' has no %f"},
  };
  for (const refusal_case& c : cases) {
    brisel_test_dir t;
    const auto r = t.run(c.words, {{"VRADIO_SOURCE", "silence"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    expect_no_sanitizer_report(r.err);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
    EXPECT_TRUE(t.calls().empty()) << c.message;
  }
}

// One channel with -P against the scanner's one channel: the same tone, the
// same level, SINAD within 1 dB, and after aligning the two the difference is
// what the two low-passes make of the tone (the figure is printed).
TEST(BriselParallel, OneChannelGivesTheSingleChannelAudio) {
  struct mode_case {
    const char* what;
    std::vector<std::string> words;
    const char* scene;
  };
  const mode_case modes[] = {
      {"FM", {}, "scene:fm:freq=100M,tone=1k,dev=3k,level=0.3;noise:level=0.02"},
      {"AM", {"-M"}, "scene:am:freq=100M,tone=1k,depth=0.5,level=0.3;noise:level=0.02"},
  };
  for (const mode_case& m : modes) {
    std::vector<double> out[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
      brisel_test_dir t;
      std::vector<std::string> words = m.words;
      if (parallel) words.push_back("-P");
      words.insert(words.end(), {"-f", "100M", t.out});
      const auto r = t.run(words, {{"VRADIO_SOURCE", m.scene}, {"VRADIO_STOP_AFTER", "30"}}, 120s);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      expect_no_sanitizer_report(r.err);
      out[parallel] = audio_of(t.out);
      ASSERT_GT(out[parallel].size(), 36000u) << m.what;
    }
    const double sinad[2] = {testsupport::sinad_db(out[0], RATE, 1000),
                             testsupport::sinad_db(out[1], RATE, 1000)};
    const double level = 20 * std::log10(testsupport::rms(out[1]) / testsupport::rms(out[0]));
    // The -P output as a x scanner[i + lag] + b x scanner[i + lag + 1], the
    // least-squares fit for each lag over one period of the tone (the delays
    // of the two low-passes differ by a fraction of a sample), and what is
    // left of it.
    const size_t n = std::min(out[0].size(), out[1].size()) - 64;
    double best = 1e300;
    int best_lag = 0;
    double best_sum = 0;  // the gain of the fit (a half period of the tone is a sign)
    for (int lag = -12; lag < 12; ++lag) {
      double xx = 0, xy = 0, yy = 0, xz = 0, yz = 0;
      for (size_t i = 32; i < n; ++i) {
        const double x = out[0][i + lag], y = out[0][i + lag + 1], z = out[1][i];
        xx += x * x, xy += x * y, yy += y * y, xz += x * z, yz += y * z;
      }
      const double det = xx * yy - xy * xy;
      const double a = (xz * yy - yz * xy) / det, b = (yz * xx - xz * xy) / det;
      double e = 0;
      for (size_t i = 32; i < n; ++i) {
        const double d = out[1][i] - a * out[0][i + lag] - b * out[0][i + lag + 1];
        e += d * d;
      }
      if (e < best) best = e, best_lag = lag, best_sum = a + b;
    }
    double signal = 0;
    for (size_t i = 32; i < n; ++i) signal += out[1][i] * out[1][i];
    const double difference_db = 10 * std::log10(signal / best);
    std::printf(
        "%s: SINAD %.1f dB alone, %.1f dB with -P; level %+.2f dB; difference %.1f dB "
        "below the signal at a lag of %d samples\n",
        m.what, sinad[0], sinad[1], level, difference_db, best_lag);
    EXPECT_GE(sinad[1], sinad[0] - 1) << m.what;
    EXPECT_NEAR(level, 0, 0.5) << m.what;
    EXPECT_GE(difference_db, 25) << m.what;
    EXPECT_NEAR(std::abs(best_sum), 1, 0.1) << m.what;
  }
}

// Over a server: brisel sends the plan's rate and centre to quenna, reads its
// unsigned bytes, and each file holds its station as from a local radio.
TEST(BriselParallel, WorksOverAServer) {
  quenna_server q(AM_BAND);
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  brisel_test_dir t;
  testsupport::process p(
      t.argv({"-P", "-M", "-l", "30", "-d", "tcp:127.0.0.1:" + std::to_string(q.port), "-f",
              "118.1M", "-f", "118.125M", "-f", "118.15M", "-O", t.dir.file("ch-%f.raw")}),
      t.env({}), t.stdout_file, t.err);
  // Two seconds of audio in every file (the last one written is as long).
  const std::string last = file_for(t, 118150000);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(last).size() >= 2 * 48000 || !p.running(); }, 120s))
      << p.err();
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.exit_code(), 0) << p.err();
  expect_no_sanitizer_report(p.err());
  EXPECT_TRUE(in_order(p.err(), {"Connected to 127.0.0.1:",
                                 "Capturing 3 channels from 118100000 "
                                 "to 118150000 Hz, 24000 Hz each.\n",
                                 "User cancel, exiting...\n"}))
      << p.err();
  const channel_case channels[] = {{118100000, 1000}, {118125000, 0}, {118150000, 1500}};
  for (const channel_case& c : channels) {
    const std::vector<double> x = audio_of(file_for(t, c.hz));
    ASSERT_GT(x.size(), 24000u) << c.hz;
    // quenna's first blocks may come at its own tuning: judge the last second.
    const std::vector<double> tail(x.end() - 24000, x.end());
    if (c.tone == 0) {
      EXPECT_EQ(testsupport::rms(tail), 0) << c.hz;
    } else {
      EXPECT_NEAR(testsupport::dominant_frequency(tail, RATE), c.tone, 5) << c.hz;
      EXPECT_GT(testsupport::sinad_db(tail, RATE, c.tone), 20) << c.hz;
    }
  }
}

// A write that fails ends the run with the file's name and status 1; every
// file keeps whole samples, the others as long as what was written before.
TEST(BriselParallel, FailedWriteEndsTheRun) {
  struct write_case {
    const char* what;
    bool per_channel;
    std::string message;
  };
  const write_case cases[] = {
      {"one file per channel", true, "Failed to write %s: No space left on device\n"},
      {"the mixed stream", false, "Failed to write output: No space left on device\n"},
  };
  for (const write_case& c : cases) {
    brisel_test_dir t;
    const std::string full = file_for(t, 118125000);
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    std::vector<std::string> words = {"-P", "-M", "-f", "118.1M", "-f", "118.125M"};
    if (c.per_channel)
      words.insert(words.end(), {"-O", t.dir.file("ch-%f.raw")});
    else
      words.push_back(full);
    const auto r = t.run(words, {{"VRADIO_SOURCE", AM_BAND}, {"VRADIO_STOP_AFTER", "60"}}, 120s);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    expect_no_sanitizer_report(r.err);
    char message[256];
    std::snprintf(message, sizeof message, c.message.c_str(), full.c_str());
    EXPECT_NE(r.err.find(message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("Library error"), std::string::npos) << r.err;
    if (c.per_channel) {
      EXPECT_EQ(testsupport::read_file(file_for(t, 118100000)).size() % 2, 0u);
    }
  }
}

// Every mode runs per channel: an FM station with a tone on the first
// channel, the second empty. input: the options; verify: the output rate and
// interleaved channels, and the tone where the mode demodulates FM.
TEST(BriselParallel, EveryModeRunsOnEachChannel) {
  struct mode_case {
    std::vector<std::string> words;
    double rate;
    size_t interleaved;
    bool tone;
  };
  const mode_case modes[] = {
      {{}, 24000, 1, true},          {{"-M"}, 24000, 1, false},      {{"-U"}, 24000, 1, false},
      {{"-L"}, 24000, 1, false},     {{"-R"}, 24000, 2, false},      {{"-W"}, 32000, 1, true},
      {{"-B"}, 48000, 1, true},      {{"-B", "-S"}, 48000, 2, true}, {{"-o", "4"}, 24000, 1, true},
      {{"-r", "8k"}, 8000, 1, true},
  };
  for (const mode_case& m : modes) {
    brisel_test_dir t;
    std::vector<std::string> words = m.words;
    words.insert(words.end(), {"-P", "-f", "100M", "-f", "100.7M", "-O", t.dir.file("ch-%f.raw")});
    const auto r =
        t.run(words,
              {{"VRADIO_SOURCE", "scene:fm:freq=100M,tone=1k,dev=20k,level=0.3;noise:level=0.01"},
               {"VRADIO_STOP_AFTER", "25"}},
              120s);
    const std::string what = m.words.empty() ? "FM" : m.words[0];
    EXPECT_EQ(r.exit_code, 1) << what << r.err;
    expect_no_sanitizer_report(r.err);
    const std::vector<int16_t> on = testsupport::read_s16(file_for(t, 100000000));
    const std::vector<int16_t> off = testsupport::read_s16(file_for(t, 100700000));
    EXPECT_EQ(on.size(), off.size()) << what;
    EXPECT_EQ(on.size() % m.interleaved, 0u) << what;
    // The capture lasts 25 transfers of 131072 pairs at the plan's rate.
    const size_t at = r.err.find("Sampling at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const double seconds = 25.0 * 131072 / std::stod(r.err.substr(at + 12));
    const double frames = static_cast<double>(on.size() / m.interleaved);
    EXPECT_GT(frames, 0.6 * seconds * m.rate) << what;
    EXPECT_LE(frames, seconds * m.rate) << what;
    if (!m.tone) continue;
    std::vector<double> first;
    for (size_t i = 0; i < on.size(); i += m.interleaved) first.push_back(on[i]);
    first.erase(first.begin(), first.begin() + static_cast<ptrdiff_t>(first.size() / 4));
    EXPECT_NEAR(testsupport::dominant_frequency(first, m.rate), 1000, 10) << what;
  }
}

// Each station of a band through -P against the same station received alone
// (the scanner's one channel) on the same scene: its tone's SINAD at most
// 1 dB lower. The figures are printed for the record.
TEST(BriselParallel, EachStationAsGoodAsReceivedAlone) {
  struct band_case {
    const char* what;
    std::vector<std::string> mode;
    const char* scene;
  };
  const band_case bands[] = {{"AM", {"-M"}, AM_BAND}, {"FM", {}, FM_BAND}};
  const channel_case stations[] = {{118100000, 1000}, {118150000, 1500}};
  for (const band_case& b : bands) {
    brisel_test_dir all;
    std::vector<std::string> words = b.mode;
    words.insert(words.end(), {"-P", "-f", "118075k:118175k:25k", "-O", all.dir.file("ch-%f.raw")});
    const auto r = all.run(words, {{"VRADIO_SOURCE", b.scene}, {"VRADIO_STOP_AFTER", "40"}}, 120s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    expect_no_sanitizer_report(r.err);
    for (const channel_case& c : stations) {
      brisel_test_dir alone;
      std::vector<std::string> single = b.mode;
      single.insert(single.end(), {"-f", std::to_string(c.hz), alone.out});
      const auto s =
          alone.run(single, {{"VRADIO_SOURCE", b.scene}, {"VRADIO_STOP_AFTER", "20"}}, 120s);
      EXPECT_EQ(s.exit_code, 1) << s.err;
      expect_no_sanitizer_report(s.err);
      const double with_p = testsupport::sinad_db(audio_of(file_for(all, c.hz)), RATE, c.tone);
      const double without = testsupport::sinad_db(audio_of(alone.out), RATE, c.tone);
      std::printf("%s station at %u Hz: SINAD %.1f dB with -P, %.1f dB alone\n", b.what, c.hz,
                  with_p, without);
      EXPECT_GE(with_p, without - 1) << b.what << " " << c.hz;
    }
  }
}

// One channel with a negative -t ends the run after that many quiet blocks,
// as without -P: the same number of blocks written, status 0.
TEST(BriselParallel, SquelchExitAsWithoutP) {
  size_t written[2] = {};
  for (int parallel = 0; parallel < 2; ++parallel) {
    brisel_test_dir t;
    std::vector<std::string> words = {"-f", "100M", "-l", "30", "-t", "-3", t.out};
    if (parallel) words.insert(words.begin(), "-P");
    const auto r = t.run(words, {{"VRADIO_SOURCE", "scene:noise:level=0.005"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_no_sanitizer_report(r.err);
    written[parallel] = testsupport::read_s16(t.out).size();
  }
  // Four blocks of 3120 or 3121 samples.
  EXPECT_EQ(written[0], static_cast<size_t>(samples_after_blocks(4)));
  EXPECT_EQ(written[1], 4u * 3120);
}

}  // namespace
