// Client rates below what the radio delivers, measured from what a client
// receives: what lies outside its band stays out, the tone it should hear is
// there at its frequency, a rate change or a retune in the middle of the stream
// costs no more than the filter's length, and refused rates leave the radio as
// it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <thread>

#include "iq_signal.h"
#include "quenna/rate_plan.h"
#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

std::vector<uint8_t> frame(uint8_t code, uint32_t p) {
  return {code, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
}

// Connects, reads the header and sends the frames at once.
void connect_and_send(client& c, const server& s, const std::vector<std::vector<uint8_t>>& frames) {
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  for (const auto& f : frames) c.send_bytes(f);
}

TEST(RateConversion, WhatWouldFoldIntoTheClientsBandStaysOut) {
  struct fold_case {
    const char* name;
    uint32_t rate;         // input: the client's rate, from -s
    bool convert;          //        false: -N
    double tone, carrier;  //        offsets from the centre, Hz
    double alias;          // verify: where the carrier would fold
    std::string trace, radio_rate;
  };
  const fold_case cases[] = {
      {"250 kS/s", 250000, true, 50e3, 600e3, 100e3,
       "set sample rate 250000 (radio at 2000000, decimating by 8)\n", "2000000"},
      {"1.024 MS/s", 1024000, true, 300e3, 700e3, -324e3,
       "set sample rate 1024000 (radio at 2048000, decimating by 2)\n", "2048000"},
      // The same without conversion: the radio's 1.75 MHz filter passes the
      // carrier and its converter folds it onto the client's band.
      {"250 kS/s with -N", 250000, false, 50e3, 600e3, 100e3, "set sample rate 250000\n", "250000"},
      {"1.024 MS/s with -N", 1024000, false, 300e3, 700e3, -324e3, "set sample rate 1024000\n",
       "1024000"},
  };
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    const double centre = 433.92e6;
    // A carrier 14 dB above the tone it must not drown, and noise that keeps
    // the 8-bit rounding (the radio's, and the client's bytes) from adding
    // harmonics of the tone of its own: at 250 kS/s the carrier would fold
    // onto twice the tone's offset.
    const std::string scene = "scene:carrier:freq=" + std::to_string(centre + c.carrier) +
                              ",level=0.5;carrier:freq=" + std::to_string(centre + c.tone) +
                              ",level=0.1;noise:level=0.03";
    std::vector<std::string> args = {"-f", "433.92M", "-s", std::to_string(c.rate)};
    if (!c.convert) args.push_back("-N");
    server s({{"VRADIO_SOURCE", scene}, {"VRADIO_BLOCK_BYTES", "65536"}, {"VRADIO_SPEED", "2"}},
             args);
    client cl;
    connect_and_send(cl, s, {frame(0x01, 433920000), frame(0x02, c.rate)});
    // The client repeats the rate in force: nothing changes, the stream goes on.
    const size_t samples = 1 << 17;
    const std::vector<uint8_t> bytes = cl.read_exact(2 * samples, patience(30s));
    ASSERT_EQ(bytes.size(), 2 * samples);
    std::vector<iq> x = iq_from_u8(bytes);
    x.erase(x.begin(), x.begin() + 4096);  // the filter's start from silence

    const double tone = tone_level(x, c.rate, c.tone);
    const double folded = tone_level(x, c.rate, c.alias);
    EXPECT_NEAR(db(tone / (0.1 * 127)), 0.0, 1.0);
    if (c.convert) {
      EXPECT_LT(db(folded / tone), -55.0);
    } else {
      EXPECT_GT(db(folded / tone), 0.0);
    }
    RecordProperty(std::string(c.name) + " carrier against tone dB",
                   std::to_string(db(folded / tone)));

    // -s, then the command; only a conversion is announced at start-up.
    EXPECT_EQ(count_of(s.out(), c.trace), c.convert ? 2u : 1u) << s.out();
    EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate"),
              std::vector<std::string>(2, "hackrf_set_sample_rate(" + c.radio_rate + ") = 0"));
    EXPECT_EQ(calls_named(s.log(), "hackrf_set_freq"),
              std::vector<std::string>(2, "hackrf_set_freq(433920000) = 0"));
  }
}

// One received sample, judged against the steady tone expected before and
// after a change: its size and the phase it turned since the last sample.
enum class judged { before, after, neither };

struct tone_signature {
  double magnitude;  // in steps
  double turn;       // degrees per sample
};

judged judge(iq previous, iq now, const tone_signature& before, const tone_signature& after) {
  const double turn = std::arg(now * std::conj(previous)) * 180.0 / std::numbers::pi;
  auto fits = [&](const tone_signature& t) {
    return std::abs(std::abs(now) - t.magnitude) < 0.15 * t.magnitude &&
           std::abs(turn - t.turn) < 6.0;
  };
  if (fits(after)) return judged::after;
  if (fits(before)) return judged::before;
  return judged::neither;
}

TEST(RateConversion, ARateChangeOrRetuneMidStreamCostsNoMoreThanTheFilter) {
  struct change_case {
    const char* name;
    std::vector<std::string> args;  // input: the server's options
    std::vector<uint8_t> command;   //        sent once the stream runs
    tone_signature before, after;   // verify: the tone on either side
    int factor;                     //         of the conversion after
  };
  // The tone, 50 kHz above 100 MHz at 0.3 of full scale.
  const double level = 0.3 * 127;
  const change_case cases[] = {
      {"2.048 MS/s to 250 kS/s",
       {},
       frame(0x02, 250000),
       {level, 360.0 * 50e3 / 2.048e6},
       {level, 360.0 * 50e3 / 250e3},
       8},
      {"retune at 250 kS/s",
       {"-s", "250k"},
       frame(0x01, 100020000),
       {level, 360.0 * 50e3 / 250e3},
       {level, 360.0 * 30e3 / 250e3},
       8},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    server s({{"VRADIO_SOURCE", "scene:carrier:freq=100.05M,level=0.3"},
              {"VRADIO_BLOCK_BYTES", "65536"}},
             c.args);
    client cl;
    connect_and_send(cl, s, {});
    // Some of the stream as it is, then the change, then read until the tone
    // after it has held for 50000 samples.
    std::vector<iq> x = iq_from_u8(cl.read_exact(2 * 20000, patience(20s)));
    ASSERT_EQ(x.size(), 20000u);
    cl.send_bytes(c.command);
    std::vector<judged> verdicts;
    size_t settled_run = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience(60s);
    while (settled_run < 50000 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<iq> more = iq_from_u8(cl.read_exact(2 * 4096, patience(10s)));
      ASSERT_FALSE(more.empty());
      for (const iq& v : more) {
        verdicts.push_back(judge(x.back(), v, c.before, c.after));
        x.push_back(v);
        settled_run = verdicts.back() == judged::after ? settled_run + 1 : 0;
      }
    }
    ASSERT_GE(settled_run, 50000u);
    // verify: the tone before, then at most the filter's length of anything
    // else, then the tone after, for good.
    const auto first_after = std::find(verdicts.begin(), verdicts.end(), judged::after);
    const auto last_before = std::find(verdicts.rbegin(), verdicts.rend(), judged::before);
    ASSERT_NE(last_before, verdicts.rend()) << "the tone before the change was never seen";
    const long last_before_at = verdicts.rend() - last_before - 1;
    EXPECT_LT(last_before_at, first_after - verdicts.begin()) << "the old tone came back";
    const long garbage = std::count(verdicts.begin(), verdicts.end(), judged::neither);
    const long filter_length = 2 * dsp::filter_delay(c.factor) + 1;  // in output samples
    EXPECT_LE(garbage, filter_length + 2);
    RecordProperty(std::string(c.name) + " samples neither tone", std::to_string(garbage));
  }
}

TEST(RateConversion, RefusedRatesLeaveTheRadioAsItWasAndTheConnectionGoesOn) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}});
  ASSERT_TRUE(s.wait_out("listening...\n", patience(20s)));
  const size_t rates_at_start = calls_named(s.log(), "hackrf_set_sample_rate").size();
  client c;
  connect_and_send(
      c, s,
      {frame(0x02, 0), frame(0x02, 20000001), frame(0x02, 4294967295u), frame(0x01, 101000000)});
  ASSERT_TRUE(wait_until(
      [&] {
        return !calls_named(s.log(), "hackrf_set_freq").empty() &&
               calls_named(s.log(), "hackrf_set_freq").size() >= 2;
      },
      patience(20s)));
  // The messages go out through the server's own writer thread, which may
  // still hold them when the radio has already been retuned.
  ASSERT_TRUE(s.wait_err("Refusing sample rate 4294967295", patience(10s))) << s.err();
  ASSERT_TRUE(s.wait_out("set sample rate -1\n", patience(10s))) << s.out();
  // verify: one line each on standard error, no refused rate reached the radio,
  // and the stream and the commands after them go on.
  const std::string refused = " Hz: the radio takes 2 to 20 MS/s.\n";
  EXPECT_EQ(s.err(), "Tuned to 100000000 Hz.\nRefusing sample rate 0" + refused +
                         "Refusing sample rate 20000001" + refused +
                         "Refusing sample rate 4294967295" + refused);
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate").size(), rates_at_start);
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_freq").back(), "hackrf_set_freq(101000000) = 0");
  EXPECT_EQ(c.read_exact(100000, patience(10s)).size(), 100000u);
  EXPECT_NE(s.out().find("set sample rate 0\nset sample rate 20000001\nset sample rate -1\n"),
            std::string::npos)
      << s.out();
}

TEST(RateConversion, NoConversionPassesTheClientsRateToTheRadio) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}}, {"-N", "-s", "250000"});
  client c;
  connect_and_send(c, s, {frame(0x02, 1024000), frame(0x02, 25000000)});
  ASSERT_TRUE(s.wait_err("Refusing sample rate 25000000", patience(20s)));
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate"),
            (std::vector<std::string>{"hackrf_set_sample_rate(250000) = 0",
                                      "hackrf_set_sample_rate(1024000) = 0"}));
  EXPECT_EQ(s.out().find("decimating"), std::string::npos) << s.out();
  EXPECT_NE(s.out().find("set sample rate 1024000\n"), std::string::npos) << s.out();
}

TEST(RateConversion, ClientsReceiveTheConversionOfExactlyTheValidBytes) {
  // input: full, empty and short transfers (one of a single sample)
  server s({{"VRADIO_SOURCE", "scene:noise:level=0.3;carrier:freq=100.03M,level=0.3"},
            {"VRADIO_BLOCK_BYTES", "4000"},
            {"VRADIO_VALID_LENGTHS", "4000,0,1000,2,2998"},
            {"VRADIO_SPEED", "4"},
            {"VRADIO_CAPTURE", ""}},
           {"-s", "250k"});
  client c;
  connect_and_send(c, s, {});
  const size_t wanted = 50000;
  const std::vector<uint8_t> got = c.read_exact(wanted, patience(30s));
  ASSERT_EQ(got.size(), wanted);
  // verify: the converter run over the bytes the radio delivered, in one go
  ASSERT_TRUE(
      wait_until([&] { return read_file(s.capture_path).size() >= 8 * wanted + 4000; }, 20s));
  const std::string delivered = read_file(s.capture_path);
  dsp::rate_converter converter;
  dsp::reset_converter(converter, 8);
  std::vector<uint8_t> want(dsp::converted_size_bound(converter, delivered.size()));
  want.resize(dsp::convert_block(converter, reinterpret_cast<const uint8_t*>(delivered.data()),
                                 delivered.size(), want.data()));
  want.resize(wanted);
  EXPECT_TRUE(got == want) << "the client's bytes are not the conversion of the radio's";
}

TEST(RateConversion, EachConnectionStartsTheFilterAfresh) {
  // A constant: a filter that kept the last connection's samples would give
  // the settled value from the first output on.
  server s({{"VRADIO_SOURCE", "pair:100,-100"}, {"VRADIO_BLOCK_BYTES", "16384"}}, {"-s", "250k"});
  const size_t settled = 2 * static_cast<size_t>(dsp::filter_delay(8)) + 1;
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    client c;
    connect_and_send(c, s, {});
    const std::vector<uint8_t> got = c.read_exact(2 * (settled + 10), patience(20s));
    ASSERT_EQ(got.size(), 2 * (settled + 10));
    EXPECT_NEAR(got[0], 128, 2);  // the first output sees one sample and silence before it
    EXPECT_NEAR(got[1], 128, 2);
    EXPECT_EQ(got[2 * settled], 228);
    EXPECT_EQ(got[2 * settled + 1], 28);
    c.close_now();
    ASSERT_TRUE(
        s.wait_out("all threads dead..\n", patience(20s), static_cast<size_t>(connection) + 1));
  }
}

TEST(RateConversion, TheQueueAndItsCapCountConvertedChunks) {
  // input: radio blocks of 16 KiB at 2 MS/s, a client at 250 kS/s that reads nothing
  const long block = 16384;
  server s({{"VRADIO_BLOCK_BYTES", std::to_string(block)}, {"VRADIO_SPEED", "max"}},
           {"-s", "250k"});
  const long rss_idle = s.status_field("VmRSS");
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  c.set_receive_buffer(4096);
  // The sender holds at least the chunk it cannot send, and it counts towards
  // the 503, so the depth tops out below 502.
  ASSERT_TRUE(s.wait_queue_full(0, patience(60s))) << s.out();
  const long rss_full = s.status_field("VmRSS");
  // verify: the depth never went beyond 502, and what is held is 503 chunks of
  // a converted block (2 KiB each, 1 MiB in all), not of the radio's (8 MiB).
  EXPECT_EQ(s.out().find("ll+, now 503"), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Sanitizers' shadow memory would blur the difference.)
  EXPECT_LT(rss_full - rss_idle, 6 * 1024) << "KiB; idle " << rss_idle;
#endif
  RecordProperty("resident growth KiB", std::to_string(rss_full - rss_idle));
}

// ---- real captures ----------------------------------------------------------

struct capture_case {
  const char* file;  // in the captures folder; its name gives frequency and rate
  uint32_t frequency, rate;
};

const capture_case CAPTURES[] = {
    {"nexus-th_433.92M_250k.cu8", 433920000, 250000},
    {"lacrosse-tx_433.92M_250k.cu8", 433920000, 250000},
    {"danfoss-cfr_868.42M_250k.cu8", 868420000, 250000},
    {"oregon-bthgn129_433.92M_250k.cu8", 433920000, 250000},
    {"wt450_433.92M_250k.cu8", 433920000, 250000},
    {"dsc-security_433.92M_250k.cu8", 433920000, 250000},
    {"sensible-living_433.92M_250k.cu8", 433920000, 250000},
    {"acurite-5n1_433.92M_1024k.cu8", 433920000, 1024000},
};

// Names the case in test listings, instead of its bytes.
void PrintTo(const capture_case& c, std::ostream* os) {
  *os << c.file;
}

class RealCapture : public testing::TestWithParam<capture_case> {
 protected:
  void SetUp() override {
    path = captures_dir() + "/" + GetParam().file;
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no real captures beside the project";
    const std::string text = read_file(path);
    bytes.assign(text.begin(), text.end());
    bytes.resize(bytes.size() / 2 * 2);  // the radio delivers whole samples only
  }
  // The client asks for the capture's own frequency and rate, then reads as
  // many samples as the capture holds. The radio loops the file: a stream that
  // ended by itself would leave its last chunk to the sender's 5-second wait.
  std::vector<uint8_t> receive(server& s) {
    client c;
    connect_and_send(c, s, {frame(0x01, GetParam().frequency), frame(0x02, GetParam().rate)});
    return c.read_exact(bytes.size(), patience(60s));
  }
  std::string path;
  std::vector<uint8_t> bytes;  // the capture, unsigned
};

TEST_P(RealCapture, ArrivesAsRecordedThroughTheConversionDespiteAStrongNeighbour) {
  const capture_case& cap = GetParam();
  const quenna::rate_plan plan = quenna::plan_rate(cap.rate, true);
  ASSERT_GT(plan.factor, 1);
  // The capture as the radio would see it at the multiple: resampled properly,
  // at half its level, with a carrier 600 kHz up that a radio set to the
  // capture's own rate would fold into the band (to +100 kHz at 250 kS/s, to
  // -424 kHz at 1.024 MS/s).
  const std::vector<iq> original = iq_from_u8(bytes);
  std::vector<iq> radio = resample(original, plan.factor, 1);
  const double step = 2 * std::numbers::pi * 600e3 / plan.radio_rate;
  for (size_t n = 0; n < radio.size(); ++n)
    radio[n] = 0.5 * radio[n] + std::polar(60.0, step * static_cast<double>(n % 1000000));
  const std::vector<int8_t> radio_bytes = iq_to_s8(radio);
  temp_dir files;
  const std::string file = files.file("at_multiple.cs8");
  write_file(file, std::string(radio_bytes.begin(), radio_bytes.end()));

  server s({{"VRADIO_SOURCE", "file:" + file}, {"VRADIO_LOOP", "1"}, {"VRADIO_SPEED", "8"}},
           {"-f", std::to_string(cap.frequency), "-s", std::to_string(cap.rate)});
  const std::vector<iq> received = iq_from_u8(receive(s));
  ASSERT_EQ(received.size(), original.size());
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate").back(),
            "hackrf_set_sample_rate(" + std::to_string(plan.radio_rate) + ") = 0");

  // verify: after the filter's delay, the capture itself
  const int delay = dsp::filter_delay(plan.factor);
  const alignment a = align(received, original, static_cast<size_t>(4 * delay));
  EXPECT_EQ(a.lag, static_cast<size_t>(delay));
  EXPECT_GE(a.correlation, 0.95);
  // What a radio at the capture's own rate would deliver: every factor-th
  // sample, all that its analog filter passes folded in.
  std::vector<iq> folded;
  for (size_t n = 0; n < radio.size(); n += static_cast<size_t>(plan.factor))
    folded.push_back(iq_from_s8({radio_bytes[2 * n], radio_bytes[2 * n + 1]})[0]);
  const double unconverted = normalised_correlation(folded, original);
  EXPECT_LT(unconverted, a.correlation);
  RecordProperty("correlation", std::to_string(a.correlation));
  RecordProperty("correlation_folded_without_conversion", std::to_string(unconverted));
}

TEST_P(RealCapture, WithoutConversionAtItsOwnRateTheBytesAreTheCaptures) {
  const capture_case& cap = GetParam();
  server s({{"VRADIO_SOURCE", "file:" + path}, {"VRADIO_LOOP", "1"}, {"VRADIO_SPEED", "8"}},
           {"-N", "-f", std::to_string(cap.frequency), "-s", std::to_string(cap.rate)});
  const std::vector<uint8_t> received = receive(s);
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "the bytes differ";
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate").back(),
            "hackrf_set_sample_rate(" + std::to_string(cap.rate) + ") = 0");
}

INSTANTIATE_TEST_SUITE_P(Captures, RealCapture, testing::ValuesIn(CAPTURES),
                         [](const testing::TestParamInfo<capture_case>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('_'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quenna_e2e
