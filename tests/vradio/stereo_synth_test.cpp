// The virtual radio's stereo broadcast element: its syntax, and the multiplex
// it transmits, measured from the frequency of the I/Q it renders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "band.h"
#include "iq.h"
#include "scene.h"

namespace {

using namespace vradio;

// At 1 MS/s a frequency taken from one sample's phase step to the next is unambiguous up to 500
// kHz either way, far above the 75 kHz deviation. Most scenes here put the station at 100M,
// exactly on TUNED, so no constant offset adds to the measured frequency.
constexpr double RATE = 1e6;
constexpr double TUNED = 100e6;

// Braces build the string from a list of chars, so zero bytes are kept. A negative sample comes
// out in two's complement: -16384 is 0xC000, written 00 C0.
std::string le16(int v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF)};
}
std::string le32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// A 16-bit PCM WAV of constant frames (one value per channel).
std::string constant_wav(uint32_t rate, const std::vector<int16_t>& frame, size_t frames) {
  const int channels = static_cast<int>(frame.size());
  // In order: PCM tag, channels, frames per second, bytes per second, bytes per frame, bits per
  // sample. Stereo at 48000 gives 192000 bytes per second and 4 bytes per frame.
  std::string fmt = le16(1) + le16(channels) + le32(rate) + le32(rate * channels * 2) +
                    le16(channels * 2) + le16(16);
  std::string data;
  for (size_t i = 0; i < frames; ++i)
    for (int16_t v : frame) data += le16(v);
  // Each size counts only what follows it. 48000 mono frames are 96000 bytes of data, and the RIFF
  // size is 36 more, 96036.
  std::string body = "WAVE" + std::string("fmt ") + le32(uint32_t(fmt.size())) + fmt + "data" +
                     le32(uint32_t(data.size())) + data;
  return "RIFF" + le32(uint32_t(body.size())) + body;
}

// Owns a WAV file on disk for as long as the object lives. Keep it as one named object that
// outlasts the scene using it, since the destructor removes the path.
struct wav_file {
  std::string path;
  explicit wav_file(const std::string& bytes) {
    char name[] = "/tmp/vradio-stereo-XXXXXX";
    // mkstemp needs the six X's at the very end of the name, so the .wav suffix is added
    // afterwards by renaming, which also leaves nothing behind under the first name.
    int fd = mkstemp(name);
    ::close(fd);
    path = std::string(name) + ".wav";
    std::filesystem::rename(name, path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~wav_file() { std::filesystem::remove(path); }
};

scene must_load(const std::string& text) {
  scene s;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // Parsing comes first, as it fills the elements whose audio is then loaded.
  EXPECT_TRUE(parse_scene(text, s, error)) << text << ": " << error;
  EXPECT_TRUE(load_scene_audio(s, error)) << error;
  return s;
}

// The instantaneous frequency (Hz) of the element as received at TUNED, for
// seconds of stream time.
std::vector<double> deviation(const scene& s, double seconds) {
  // A frequency needs two neighbouring samples, so one sample more is rendered: 0.2 s takes
  // 200001.
  const size_t n = static_cast<size_t>(seconds * RATE);
  scene_state st;
  reset_scene_state(s, st);
  std::vector<int8_t> bytes(2 * (n + 1));
  render_scene(s, st, TUNED, RATE, filter_for_rate(RATE), bytes.data(), n + 1);
  return iq::fm_demodulate(iq::to_samples(bytes), RATE);
}

// Peak amplitude of the component at freq, Hz of deviation.
double at(const std::vector<double>& f, double freq) {
  // A sine of amplitude A over n samples sums to a magnitude of A * n / 2, which the factor 2 / n
  // undoes. This holds when f spans whole cycles of freq, so that other components cancel.
  return 2 * std::sqrt(iq::power_at(f, RATE, freq)) / static_cast<double>(f.size());
}

// Cuts out the seconds from (included) to to (excluded); to must not lie beyond the end of x.
std::vector<double> part(const std::vector<double>& x, double from, double to) {
  return std::vector<double>(x.begin() + static_cast<long>(from * RATE),
                             x.begin() + static_cast<long>(to * RATE));
}

}  // namespace

TEST(StereoElement, SyntaxAndDefaults) {
  scene s;
  std::string error;
  ASSERT_TRUE(parse_scene("stereo:freq=100M", s, error)) << error;
  const scene_element& e = s.elements[0];
  EXPECT_EQ(e.kind, element_kind::stereo);
  EXPECT_EQ(e.dev, 75000);
  EXPECT_EQ(e.pilot, 0.09);
  EXPECT_EQ(e.emphasis, 50);
  // Both sides share one list: the first left_tones entries are the left channel's, the rest the
  // right's. A side given as 0 adds no entry, as the next scene shows.
  EXPECT_EQ(e.tones, (std::vector<double>{1000, 1000}));
  EXPECT_EQ(e.left_tones, 1u);
  ASSERT_TRUE(
      parse_scene("stereo:freq=100M,left=0,right=1k+3k,pilot=0.1,emphasis=75,pilotoff=2", s, error))
      << error;
  EXPECT_EQ(s.elements[0].tones, (std::vector<double>{1000, 3000}));
  EXPECT_EQ(s.elements[0].left_tones, 0u);
  EXPECT_EQ(s.elements[0].pilot_off, 2);
  struct Case {
    std::string text;  // input:
    std::string says;  // verify: a piece of the reason
  };
  const Case cases[] = {
      {"stereo:freq=100M,file=a.wav,left=1k", "not both"},
      {"stereo:freq=100M,pilot=0.3", "0 to 0.2"},
      {"stereo:freq=100M,emphasis=-5", "microseconds"},
      {"stereo:freq=100M,left=-1k", "positive frequencies"},
      {"stereo:freq=100M,pilotoff=-1", "seconds"},
      {"stereo:freq=100M,tone=1k", "has no key 'tone'"},
      {"stereo:level=0.5", "needs freq="},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_scene(c.text, s, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

TEST(StereoElement, TransmitsTheStandardMultiplex) {
  // 0.2 s holds whole cycles of every component measured.
  struct Case {
    std::string channels;         // input:
    double sum, pilot, sideband;  // verify: Hz of deviation at 1 kHz, 19 kHz, 37 and 39 kHz
  };
  // The pilot's 0.09 comes off the full deviation and the audio has the rest, 68250 Hz. One
  // channel alone then gives 34125 Hz at 1 kHz and 17062.5 Hz in each sideband.
  const double audio = 0.91 * 75000;
  const Case cases[] = {
      // L-only: L+R and L-R each half of it; L-R's two sidebands a quarter each
      {"left=1k,right=0", audio / 2, 0.09 * 75000, audio / 4},
      {"left=0,right=1k", audio / 2, 0.09 * 75000, audio / 4},
      // mono: nothing on the subcarrier
      {"left=1k,right=1k", audio, 0.09 * 75000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::vector<double> f =
        deviation(must_load("stereo:freq=100M,emphasis=0,level=0.6," + c.channels), 0.2);
    EXPECT_NEAR(at(f, 1000), c.sum, 0.01 * audio);
    EXPECT_NEAR(at(f, 19000), c.pilot, 0.01 * audio);
    EXPECT_NEAR(at(f, 37000), c.sideband, 0.01 * audio);
    EXPECT_NEAR(at(f, 39000), c.sideband, 0.01 * audio);
    EXPECT_LT(at(f, 38000), 0.01 * audio);  // the carrier is suppressed
  }
}

TEST(StereoElement, PreEmphasisRaisesTheTreble) {
  struct Case {
    double tau_us;
  };
  for (const Case c : {Case{50}, Case{75}}) {
    const std::string tau = std::to_string(static_cast<int>(c.tau_us));
    // Equal channels leave the subcarrier empty. The small dev leaves room for the boost: at 75 us
    // the tone rises about 7.14 times, to some 65 kHz, where the default deviation would bring it
    // near the 500 kHz limit.
    const std::vector<double> flat =
        deviation(must_load("stereo:freq=100M,left=15k,right=15k,dev=10k,emphasis=0"), 0.2);
    const std::vector<double> raised =
        deviation(must_load("stereo:freq=100M,left=15k,right=15k,dev=10k,emphasis=" + tau), 0.2);
    // The gain of 1 + jwt at 15 kHz: w is about 4.71 for 50 us, a rise of 4.82. Dividing by the
    // flat run cancels the deviation and the pilot's share.
    const double w = 2 * std::numbers::pi * 15000 * c.tau_us * 1e-6;
    EXPECT_NEAR(at(raised, 15000) / at(flat, 15000), std::hypot(1.0, w), 0.01 * std::hypot(1.0, w))
        << tau;
  }
}

TEST(StereoElement, ThePilotCanGoOff) {
  const std::vector<double> f =
      deviation(must_load("stereo:freq=100M,left=1k,right=3k,pilotoff=0.1"), 0.2);
  // Each 0.1 s half holds whole cycles of 19 kHz (1900) and 37 kHz (3700), so the halves can be
  // measured apart. 37 kHz is the lower sideband of the left channel's 1 kHz.
  EXPECT_NEAR(at(part(f, 0, 0.1), 19000), 0.09 * 75000, 100);
  EXPECT_LT(at(part(f, 0.1, 0.2), 19000), 100);
  EXPECT_NEAR(at(part(f, 0.1, 0.2), 37000), at(part(f, 0, 0.1), 37000), 300);  // stereo stays
}

TEST(StereoElement, WavChannelsBecomeLeftAndRight) {
  const double audio = 75000;  // no pilot: the audio has the whole deviation
  struct Case {
    std::vector<int16_t> frame;  // input:
    double mean, subcarrier;     // verify: Hz of deviation
  };
  // 16384 is half of full scale. Constant audio turns (L+R)/2 into a steady shift, seen as the
  // mean, and (L-R)/2 into a plain 38 kHz tone: {16384, 0} gives 0.25 of 75000, 18750 Hz, for
  // both.
  const Case cases[] = {
      {{16384, -16384}, 0, audio / 2},  // L-R = 1 on the subcarrier
      {{16384, 0}, audio / 4, audio / 4},
      {{16384}, audio / 2, 0},  // mono: the same on both channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.size());
    wav_file wav(constant_wav(48000, c.frame, 48000));
    const std::vector<double> f =
        deviation(must_load("stereo:freq=100M,pilot=0,emphasis=0,file=" + wav.path), 0.2);
    const std::vector<double> late = part(f, 0.01, 0.2);
    EXPECT_NEAR(iq::mean(late), c.mean, 0.01 * audio);
    EXPECT_NEAR(at(late, 38000), c.subcarrier, 0.01 * audio);
  }
}

TEST(StereoElement, OutputDoesNotDependOnHowTheStreamIsCut) {
  // 40 frames at 8 kHz last 5 ms, so the loop wraps at sample 5000 of the 7000 rendered.
  wav_file wav(constant_wav(8000, {9000, -3000}, 40));
  const scene s = must_load(
      "stereo:freq=100.05M,left=700+2k,right=3k,pilotoff=0.003;stereo:freq="
      "99.9M,loop=1,file=" +
      wav.path + ";noise:level=0.02");
  const size_t total = 7000;
  scene_state st;
  reset_scene_state(s, st);
  std::vector<int8_t> whole(2 * total);
  render_scene(s, st, TUNED, RATE, filter_for_rate(RATE), whole.data(), total);
  // Each cut adds up to total. The two-sample block after 2999 straddles sample 3000, where the
  // pilot goes off, and the last block of each cut runs across the loop's wrap.
  for (const std::vector<size_t>& cut :
       std::vector<std::vector<size_t>>{{1, total - 1}, {2999, 2, 3999}, {2048, 2048, 2904}}) {
    // Every run starts from the same reset state, and within a run st carries the stream's
    // position from block to block; without the reset the pieces would continue the previous run.
    reset_scene_state(s, st);
    std::vector<int8_t> pieces(2 * total);
    size_t done = 0;
    for (size_t n : cut) {
      render_scene(s, st, TUNED, RATE, filter_for_rate(RATE), pieces.data() + 2 * done, n);
      done += n;
    }
    EXPECT_EQ(pieces, whole) << "cut after " << cut[0];
  }
}
