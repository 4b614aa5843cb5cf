// The stages of the broadcast receiver (-B, -S) and the whole chain, measured
// from their output: the exact angle against the library, filter responses,
// tones through the chain, stereo separation, the pilot decision, the
// de-emphasis curves, and split-block identity.
#include "dsp/broadcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/deemphasis.h"
#include "dsp/fir_decimator.h"
#include "dsp/resampler.h"
#include "dsp/stereo_decoder.h"
#include "iq_signal.h"

using namespace dsp;

namespace {

constexpr double PI = std::numbers::pi;
constexpr int32_t DEMOD_RATE = 680000;  // -B: 1.36 MS/s captured, 2 pairs summed
constexpr int32_t FACTOR = 4;
// This comes to 170000 Hz, so the multiplex may reach 85 kHz. The difference signal around 38 kHz
// with 15 kHz audio ends at 53 kHz and fits below that.
constexpr int32_t MULTIPLEX_RATE = DEMOD_RATE / FACTOR;

// Amplitude of the component at freq (Hann window, so neighbours leak little).
double amplitude(const std::vector<double>& x, double rate, double freq) {
  // The samples are correlated with a complex exponential at freq, so the phase of the tone does
  // not matter. x must not be empty, because wsum would then be 0 and the result not a number.
  std::complex<double> acc = 0;
  double wsum = 0;
  const double n = static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * PI * static_cast<double>(i) / n);
    acc += x[i] * w * std::polar(1.0, -2 * PI * freq * static_cast<double>(i) / rate);
    wsum += w;
  }
  // A sine of amplitude A correlates to A/2 times the window's sum, because the other half sits at
  // the negative frequency. Doubling and dividing by wsum gives back A.
  return 2 * std::abs(acc) / wsum;
}

double db(double ratio) {
  return 20 * std::log10(ratio);
}

std::vector<double> tail(const std::vector<double>& x, size_t skip) {
  // The start is clamped to the size, so a skip longer than x gives an empty vector instead of an
  // iterator past the end.
  return std::vector<double>(x.begin() + static_cast<long>(std::min(skip, x.size())), x.end());
}

// A broadcast multiplex as a function of time: left and right audio (each a
// sum of tones, already pre-emphasised when asked), the pilot at 19 kHz plus
// an offset (the 38 kHz carrier follows it), at the given fraction.
struct programme {
  std::vector<double> left_tones;
  std::vector<double> right_tones;
  double level = 0.9;          // each channel's peak, before pre-emphasis
  double pilot = 0.09;         // fraction of the deviation
  double pilot_offset_hz = 0;  // the pilot's error
  // After this time the pilot tone stops, but multiplex_at still sends the difference signal on
  // its carrier and keeps the scale 1 - pilot. A receiver that went on decoding stereo would
  // therefore still find something to decode.
  double pilot_until = 1e9;    // seconds
  double preemphasis_us = 0;   // 0: none
  double deviation_hz = 75000;
};

double channel(const std::vector<double>& tones, double level, double tau, double t) {
  double v = 0;
  for (double f : tones) {
    // The exact pre-emphasis of a tone: gain |1 + j w tau|, phase its angle.
    const double w = 2 * PI * f * tau;
    // For 15 kHz and 75 us, w is 7.07 and the gain 7.14, or 17.1 dB. With tau 0 the gain is 1 and
    // the phase 0, so the same line serves a programme without pre-emphasis.
    v += std::hypot(1.0, w) * std::sin(2 * PI * f * t + std::atan(w));
  }
  // Dividing by the number of tones keeps the sum within level before pre-emphasis. An empty list
  // means silence and is caught here because the division would be 0/0.
  return tones.empty() ? 0 : level * v / static_cast<double>(tones.size());
}

double multiplex_at(const programme& p, double t) {
  const double tau = p.preemphasis_us * 1e-6;
  const double l = channel(p.left_tones, p.level, tau, t);
  const double r = channel(p.right_tones, p.level, tau, t);
  const double theta = 2 * PI * (19000 + p.pilot_offset_hz) * t;
  const double pilot = t < p.pilot_until ? p.pilot : 0;
  // The bracket moves between l, when the carrier is +1, and r, when it is -1, so it never exceeds
  // the louder of the two. With channels within 1 and a pilot of 0.09 the sum stays within 0.91 +
  // 0.09 = 1, which is the full deviation.
  return (1 - p.pilot) * ((l + r) / 2 + (l - r) / 2 * std::sin(2 * theta)) +
         pilot * std::sin(theta);
}

// Baseband pairs at the demodulation rate of an FM carrier modulated by the
// programme, as the box decimator delivers them (integers, magnitude 200),
// with a little Gaussian noise when asked.
std::vector<int32_t> fm_baseband(const programme& p, double seconds, double noise = 0) {
  const size_t pairs = static_cast<size_t>(seconds * DEMOD_RATE);
  std::vector<int32_t> bb(2 * pairs);
  // The fixed seed gives the same noise on every run, so a figure measured from it can be
  // repeated.
  std::mt19937 rng(11);
  // A normal distribution needs a positive sigma, so 1.0 stands in when no noise is asked for. It
  // is then never drawn from.
  std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
  double phase = 0;
  for (size_t k = 0; k < pairs; ++k) {
    const double t = static_cast<double>(k) / DEMOD_RATE;
    // The phase is the running sum of the instantaneous frequency, which makes this FM. At full
    // deviation one pair turns it by 2 pi x 75000 / 680000, about 0.69 rad, far below the half
    // turn at which an angle between neighbouring pairs becomes ambiguous.
    phase += 2 * PI * p.deviation_hz * multiplex_at(p, t) / DEMOD_RATE;
    const double ni = noise > 0 ? gauss(rng) : 0;
    const double nq = noise > 0 ? gauss(rng) : 0;
    bb[2 * k] = static_cast<int32_t>(std::lround(200 * std::cos(phase) + ni));
    bb[2 * k + 1] = static_cast<int32_t>(std::lround(200 * std::sin(phase) + nq));
  }
  return bb;
}

struct chain_output {
  std::vector<double> left;  // mono: the only channel
  std::vector<double> right;
  std::vector<pilot_status> events;
};

std::unique_ptr<broadcast_receiver> make_chain(bool stereo, int32_t output_rate = 48000,
                                               int32_t tau_us = 50) {
  auto b = std::make_unique<broadcast_receiver>();
  // A fatal ASSERT cannot be used in a function that returns a value, so a refused design is
  // recorded as a failure and the receiver is returned all the same.
  EXPECT_TRUE(design_broadcast(*b, DEMOD_RATE, FACTOR, output_rate, stereo, tau_us));
  return b;
}

// Runs the chain over the baseband in blocks of block_pairs.
chain_output receive(broadcast_receiver& b, const std::vector<int32_t>& bb,
                     size_t block_pairs = 65536) {
  chain_output out;
  // The buffer is sized for the whole run and reused from its start for each block, so the samples
  // must be copied out before the next call.
  std::vector<int16_t> audio(bb.size() + 16);
  for (size_t k = 0; k < bb.size() / 2; k += block_pairs) {
    const size_t n = std::min(block_pairs, bb.size() / 2 - k);
    const size_t written = run_broadcast(b, bb.data() + 2 * k, n, audio.data());
    // written counts single int16 values and not frames: in stereo left and right alternate, so
    // the step is 2 and the right sample follows its left one.
    for (size_t i = 0; i < written; i += b.stereo ? 2 : 1) {
      out.left.push_back(audio[i]);
      if (b.stereo) out.right.push_back(audio[i + 1]);
    }
    for (int32_t e = 0; e < b.event_count; ++e) out.events.push_back(b.events[e]);
    // The count is cleared once the events are copied, so an event left in the list is not
    // collected again with the next block.
    b.event_count = 0;
  }
  return out;
}

}  // namespace

TEST(ExactAngle, MatchesTheLibraryArctangent) {
  struct Case {
    double y, x;
  };
  // The table takes in the origin, the four axes, the diagonals, very steep and very flat ratios,
  // and the limits of int32. At the origin the library gives 0, so exact_angle must not end in 0/0
  // there.
  const Case cases[] = {
      // input: y       x
      {0, 0},      {0, 1},       {1, 0},          {0, -1},     {-1, 0},
      {1, 1},      {-1, -1},     {1, -1},         {-1, 1},     {66, 100},
      {67, 100},   {100, 66},    {3, 1e9},        {1e9, 3},    {-2147483648.0, 2147483647.0},
      {65536, -1}, {-65536, -1}, {12345, -54321}, {0.5, 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(exact_angle(c.y, c.x), std::atan2(c.y, c.x), 5e-16) << c.y << ", " << c.x;
  }
  // Products of decimated values, as the discriminator forms them.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int64_t> value(-(int64_t{1} << 31), int64_t{1} << 31);
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    // The two shifts run through all 31 x 31 = 961 combinations, about 208 times over. Large
    // values thus meet small ones in both directions, down to a shift of 30 that leaves between -2
    // and 2.
    const double y = static_cast<double>(value(rng) >> (i % 31));
    const double x = static_cast<double>(value(rng) >> ((i / 31) % 31));
    worst = std::max(worst, std::fabs(exact_angle(y, x) - std::atan2(y, x)));
  }
  EXPECT_LT(worst, 5e-16);  // two steps of a double near pi
}

TEST(FirDecimator, PassesTheMultiplexAndStopsWhatWouldFold) {
  auto d = std::make_unique<fir_decimator>();
  // The stop band starts at 170000 - 54000 = 116000 Hz because a tone there folds to 54000 Hz.
  // Anything between the two edges folds to above 54 kHz, outside the band that is used, so the
  // filter may roll off there.
  ASSERT_TRUE(design_fir_decimator(*d, FACTOR, DEMOD_RATE, 54000, MULTIPLEX_RATE - 54000));
  struct Case {
    double freq;
    double low_db, high_db;  // gain bounds
  };
  const Case cases[] = {
      // input: Hz   verify: gain, dB
      {1000, -0.01, 0.01}, {19000, -0.01, 0.01}, {38000, -0.01, 0.01}, {53000, -0.01, 0.01},
      {116000, -300, -79}, {150000, -300, -79},  {200000, -300, -79},  {300000, -300, -79},
  };
  for (const Case& c : cases) {
    // One filter serves all the tones, so its history is cleared first; otherwise the end of the
    // previous tone would run into this one.
    reset_fir_decimator(*d);
    const size_t n = 68000;
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i)
      in[i] = static_cast<float>(std::sin(2 * PI * c.freq * i / DEMOD_RATE));
    std::vector<float> out(n / FACTOR + 1);
    const size_t m = run_fir_decimator(*d, in.data(), n, out.data());
    // The count is exact because 68000 is a multiple of the factor and the filter was just reset:
    // 17000 outputs.
    ASSERT_EQ(m, n / FACTOR);
    const std::vector<double> y = tail(std::vector<double>(out.begin(), out.begin() + m), 200);
    // The tone after folding, where the output rate puts it.
    double folded = std::fmod(c.freq, MULTIPLEX_RATE);
    // For example 300000 leaves 130000 after the modulo, which lies above 85000 and so appears at
    // 40000 Hz. Measuring at the original frequency would miss what leaked through.
    if (folded > MULTIPLEX_RATE / 2) folded = MULTIPLEX_RATE - folded;
    // The added 1e-15 keeps the logarithm finite when nothing is left. It corresponds to -300 dB,
    // the lower bound in the stop band rows, so there the upper bound is what decides.
    const double gain = db(amplitude(y, MULTIPLEX_RATE, folded) + 1e-15);
    EXPECT_GE(gain, c.low_db) << c.freq;
    EXPECT_LE(gain, c.high_db) << c.freq;
  }
}

TEST(FirDecimator, RefusesWhatItCannotHold) {
  auto d = std::make_unique<fir_decimator>();
  EXPECT_FALSE(design_fir_decimator(*d, 0, DEMOD_RATE, 54000, 116000));
  EXPECT_FALSE(design_fir_decimator(*d, 4, DEMOD_RATE, 54000, 54010));  // far too long
  EXPECT_FALSE(design_fir_decimator(*d, 4, DEMOD_RATE, 54000, 50000));  // no transition
  // A factor of 1 is accepted: the stage is then a plain filter that keeps the rate.
  EXPECT_TRUE(design_fir_decimator(*d, 1, DEMOD_RATE, 54000, 116000));
}

TEST(Resampler, ConvertsTheRateFlatToItsPassBand) {
  struct Case {
    int64_t out_rate;
    double pass, stop;
    double freq;
    double low_db, high_db;
  };
  const Case cases[] = {
      // input: rate  pass   stop    tone    verify: gain, dB
      {48000, 15000, 19000, 100, -0.01, 0.01},   {48000, 15000, 19000, 1000, -0.01, 0.01},
      {48000, 15000, 19000, 15000, -0.01, 0.01}, {48000, 15000, 19000, 19000, -300, -79},
      {48000, 15000, 19000, 30000, -300, -79},  // would fold to 18 kHz
      {48000, 15000, 19000, 60000, -300, -79},   {44100, 15000, 19000, 14000, -0.01, 0.01},
      {44100, 15000, 19000, 25000, -300, -79},   {96000, 15000, 19000, 15000, -0.01, 0.01},
      {96000, 15000, 19000, 19000, -300, -79},   {8000, 3200, 4000, 3000, -0.01, 0.01},
      {8000, 3200, 4000, 5000, -300, -79},       {8000, 3200, 4000, 11000, -300, -79},
      {44101, 15000, 19000, 1000, -0.01, 0.01},  // a ratio with no common factor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.out_rate) + " Hz, tone " + std::to_string(c.freq));
    auto r = std::make_unique<resampler>();
    ASSERT_TRUE(design_resampler(*r, MULTIPLEX_RATE, c.out_rate, c.pass, c.stop));
    const size_t n = MULTIPLEX_RATE / 2;
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i)
      in[i] = static_cast<float>(std::sin(2 * PI * c.freq * i / MULTIPLEX_RATE));
    // The output is sized by asking the resampler, since the number of outputs for n inputs
    // depends on the ratio of the rates.
    std::vector<float> out(resampler_capacity(*r, n));
    const size_t m = run_resampler(*r, in.data(), nullptr, n, out.data(), nullptr);
    // Half a second in, half a second out (to the output that the filter's
    // delay keeps back).
    EXPECT_NEAR(static_cast<double>(m), c.out_rate / 2.0, 1.0);
    // At 8000 Hz the half second gives about 4000 outputs, so this skip drops half of them and
    // still leaves a quarter of a second to measure.
    const std::vector<double> y = tail(std::vector<double>(out.begin(), out.begin() + m), 2000);
    // A 60 kHz tone at 48000 Hz lands on 12 kHz, and 25 kHz at 44100 Hz lands on 19.1 kHz after
    // the reflection below.
    double folded = std::fmod(c.freq, static_cast<double>(c.out_rate));
    if (folded > c.out_rate / 2.0) folded = c.out_rate - folded;
    const double gain = db(amplitude(y, static_cast<double>(c.out_rate), folded) + 1e-15);
    EXPECT_GE(gain, c.low_db);
    EXPECT_LE(gain, c.high_db);
    // This picks out the pass band rows, where there is a tone to fit. A right level alone would
    // not show images or interpolation error; those count as noise in the SINAD.
    if (c.high_db > -1) {
      EXPECT_GE(testsupport::fitted_sinad_db(y, static_cast<double>(c.out_rate), c.freq), 90);
    }
  }
}

TEST(Resampler, RefusesWhatItCannotDo) {
  auto r = std::make_unique<resampler>();
  EXPECT_FALSE(design_resampler(*r, 0, 48000, 15000, 19000));
  EXPECT_FALSE(design_resampler(*r, 170000, 0, 15000, 19000));
  EXPECT_FALSE(design_resampler(*r, 48000, 170000, 15000, 19000));  // more out than in
  EXPECT_FALSE(design_resampler(*r, 170000, 48000, 15000, 15001));  // far too long
  float in[4] = {};
  float out[4] = {};
  // The record comes straight from a refused design, so this also requires that a refusal leaves
  // it in a state where a run writes nothing.
  EXPECT_EQ(run_resampler(*r, in, nullptr, 4, out, nullptr), 0u);  // an unusable record
}

TEST(Deemphasis, FollowsTheCurveFrom100HzTo15kHz) {
  struct Case {
    double tau_us;
    double rate;
  };
  const Case cases[] = {{50, 48000}, {75, 48000}, {50, 44100}, {75, 44100},
                        {50, 96000}, {75, 96000}, {50, 32000}, {75, 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tau_us) + " us at " + std::to_string(c.rate));
    deemphasis_filter f;
    ASSERT_TRUE(design_deemphasis(f, c.tau_us * 1e-6, c.rate));
    // At 32000 Hz the limit is 0.45 x 32000 = 14400 Hz, and at the higher rates it is 15000 Hz.
    const double top = std::min(15000.0, 0.45 * c.rate);
    for (double freq = 100; freq <= top * 1.0001; freq *= 1.25) {
      // Measured: a tone through the filter, after it has settled.
      reset_deemphasis(f);
      const size_t n = static_cast<size_t>(c.rate / 2);
      std::vector<float> x(n);
      for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2 * PI * freq * i / c.rate));
      // The filter works in place, so x holds the input before this call and the output after it.
      run_deemphasis(f, x.data(), n, 1);
      const std::vector<double> y = tail(std::vector<double>(x.begin(), x.end()), n / 2);
      const double measured = db(amplitude(y, c.rate, freq) / 0.5);
      const double w = 2 * PI * freq * c.tau_us * 1e-6;
      // This is the analogue curve of one RC section. For 50 us at 1 kHz w is 0.314 and the loss
      // 0.41 dB; for 75 us at 15 kHz the loss is 17.1 dB.
      const double curve = -10 * std::log10(1 + w * w);
      EXPECT_NEAR(measured, curve, 0.5) << freq << " Hz";
      // The gain that the library calculates is held to the measurement much more closely than the
      // filter is to the curve, since it describes this very filter and not the ideal one.
      EXPECT_NEAR(deemphasis_gain_db(f, freq, c.rate), measured, 0.01) << freq << " Hz";
    }
  }
  deemphasis_filter f;
  EXPECT_FALSE(design_deemphasis(f, 0, 48000));
  EXPECT_FALSE(design_deemphasis(f, 50e-6, 0));
}

TEST(BroadcastChain, MonoToneIsClean) {
  // 1 kHz at 75 kHz deviation (with the pilot), received mono at 48 kHz.
  programme p;
  p.left_tones = p.right_tones = {1000};
  // With a level of 1 and a pilot of 0.09 the peaks reach the full deviation, the largest swing
  // the discriminator sees from a programme within its limits.
  p.level = 1.0;
  p.pilot = 0.09;
  auto b = make_chain(false);
  const chain_output out = receive(*b, fm_baseband(p, 0.6));
  ASSERT_NEAR(static_cast<double>(out.left.size()), 0.6 * 48000, 10);
  const std::vector<double> y = tail(out.left, 4800);
  const double sinad = testsupport::fitted_sinad_db(y, 48000, 1000);
  std::printf("[ figure   ] -B mono 1 kHz SINAD in process: %.1f dB\n", sinad);
  EXPECT_GE(sinad, 60);
  // No spur anywhere in 0..20 kHz within 60 dB of the tone, the pilot included.
  const double tone = amplitude(y, 48000, 1000);
  for (double f = 50; f <= 20000; f += 50) {
    // The window spreads the tone over its neighbours, so the points from 850 to 1150 Hz are left
    // out. The 50 Hz grid still hits the harmonics and 19 kHz exactly.
    if (std::fabs(f - 1000) < 200) continue;
    EXPECT_LT(db(amplitude(y, 48000, f) / tone), -60) << f << " Hz";
  }
}

TEST(BroadcastChain, FlatTo15kHzWithMatchedEmphasis) {
  struct Case {
    int32_t tau_us;
  };
  for (const Case c : {Case{50}, Case{75}}) {
    programme p;
    p.left_tones = p.right_tones = {1000, 15000};
    p.level = 0.15;  // pre-emphasis raises 15 kHz by up to 17 dB
    p.preemphasis_us = c.tau_us;
    auto b = make_chain(false, 48000, c.tau_us);
    const chain_output out = receive(*b, fm_baseband(p, 0.4));
    const std::vector<double> y = tail(out.left, 4800);
    // Both tones go in at the same level, so the receiver's de-emphasis should undo the
    // pre-emphasis and leave a ratio of 1, or 0 dB. Any slope from the filters in the chain shows
    // up here as well.
    const double difference = db(amplitude(y, 48000, 15000) / amplitude(y, 48000, 1000));
    EXPECT_NEAR(difference, 0, 1) << c.tau_us;
    EXPECT_NEAR(difference, 0, 0.2) << c.tau_us;  // what the design gives
  }
}

TEST(BroadcastChain, StereoSeparatesTheChannels) {
  // Left 1 kHz only, right 3 kHz only; the pilot on time, 2 Hz slow and 2 Hz fast.
  for (double offset : {0.0, -2.0, 2.0}) {
    SCOPED_TRACE("pilot offset " + std::to_string(offset) + " Hz");
    programme p;
    p.left_tones = {1000};
    p.right_tones = {3000};
    // A pilot 2 Hz off moves the carrier by 4 Hz, because the carrier is twice the pilot's phase.
    // A decoder that mixed with a fixed 38 kHz would drift through a full turn every quarter
    // second and lose the separation.
    p.pilot_offset_hz = offset;
    auto b = make_chain(true);
    const chain_output out = receive(*b, fm_baseband(p, 1.0));
    ASSERT_EQ(out.events, std::vector<pilot_status>{pilot_status::present});
    // From half a second on, well after the pilot was found.
    const std::vector<double> l = tail(out.left, 24000);
    const std::vector<double> r = tail(out.right, 24000);
    const double left_sep = db(amplitude(l, 48000, 1000) / amplitude(l, 48000, 3000));
    // De-emphasis takes 2.8 dB from 3 kHz but 0.4 dB from 1 kHz, so this figure comes out about
    // 2.4 dB lower than the separation itself and the left one as much higher.
    const double right_sep = db(amplitude(r, 48000, 3000) / amplitude(r, 48000, 1000));
    std::printf("[ figure   ] -B -S separation (pilot %+.0f Hz): left %.1f dB, right %.1f dB\n",
                offset, left_sep, right_sep);
    EXPECT_GE(left_sep, 30);
    EXPECT_GE(right_sep, 30);
    // The level: 0.9 of full scale in the multiplex, de-emphasised.
    EXPECT_NEAR(amplitude(l, 48000, 1000),
                0.91 * 0.9 * 32767 / std::hypot(1.0, 2 * PI * 1000 * 50e-6), 300);
    const double pilot_db = db(amplitude(l, 48000, 19000) / amplitude(l, 48000, 1000));
    EXPECT_LT(pilot_db, -50);
  }
}

TEST(BroadcastChain, LosingThePilotSwitchesToMonoOnce) {
  programme p;
  p.left_tones = {1000};
  p.right_tones = {3000};
  p.pilot_until = 0.6;
  auto b = make_chain(true);
  // Noise with a sigma of 2 on a magnitude of 200 gives the pilot decision something to waver on.
  // The blocks are about 24 ms long, so the change falls in the middle of a run of calls.
  const chain_output out = receive(*b, fm_baseband(p, 1.2, 2.0), 16384);
  EXPECT_EQ(out.events, (std::vector<pilot_status>{pilot_status::present, pilot_status::absent}));
  // Mono at the end: both channels the same, each with both tones at half.
  const std::vector<double> l = tail(out.left, 48000);
  const std::vector<double> r = tail(out.right, 48000);
  ASSERT_EQ(l, r);
  EXPECT_NEAR(db(amplitude(l, 48000, 3000) / amplitude(l, 48000, 1000)), -1.4, 1);
}

TEST(StereoDecoder, DecidesWithHysteresis) {
  // The pilot alone at several levels, as a sequence of stretches; the
  // decision after each stretch.
  struct Stretch {
    double pilot;
    double seconds;
    pilot_status expected;
  };
  struct Case {
    std::string name;
    std::vector<Stretch> stretches;
  };
  // A pilot of 0.03 lies between the two thresholds and leaves the status as it was, whether
  // unknown, present or absent. 0.05 is enough to find it. A gap of 50 ms is ridden out, while 0.5
  // s without a pilot counts as a loss.
  const Case cases[] = {
      {"none", {{0.0, 0.5, pilot_status::absent}}},
      {"broadcast", {{0.09, 0.5, pilot_status::present}}},
      {"weak", {{0.05, 0.5, pilot_status::present}}},
      {"between stays unknown", {{0.03, 0.5, pilot_status::unknown}}},
      {"found, then between",
       {{0.09, 0.5, pilot_status::present}, {0.03, 0.5, pilot_status::present}}},
      {"lost, then between", {{0.0, 0.5, pilot_status::absent}, {0.03, 0.5, pilot_status::absent}}},
      {"lost", {{0.09, 0.5, pilot_status::present}, {0.0, 0.5, pilot_status::absent}}},
      {"a short gap is kept",
       {{0.09, 0.5, pilot_status::present},
        {0.0, 0.05, pilot_status::present},
        {0.09, 0.3, pilot_status::present}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stereo_decoder d;
    ASSERT_TRUE(design_stereo_decoder(d, MULTIPLEX_RATE));
    // The time runs on through the stretches of a case, so the pilot keeps its phase where the
    // level changes and the decoder sees a change of level alone. The decoder itself also carries
    // its state across.
    double t = 0;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.002);
    for (const Stretch& s : c.stretches) {
      const size_t n = static_cast<size_t>(s.seconds * MULTIPLEX_RATE);
      std::vector<float> x(n), out(n);
      for (size_t i = 0; i < n; ++i, t += 1.0 / MULTIPLEX_RATE)
        x[i] = static_cast<float>(s.pilot * std::sin(2 * PI * 19000 * t) + noise(rng));
      decode_stereo(d, x.data(), n, out.data());
      EXPECT_EQ(d.status, s.expected) << "after " << t << " s";
    }
  }
  stereo_decoder d;
  // At 40000 Hz the spectrum ends at 20 kHz, so the 38 kHz carrier cannot be represented.
  EXPECT_FALSE(design_stereo_decoder(d, 40000));
}

TEST(BroadcastChain, RefusesRatesItCannotServe) {
  auto b = std::make_unique<broadcast_receiver>();
  EXPECT_TRUE(design_broadcast(*b, DEMOD_RATE, FACTOR, 48000, true, 75));
  EXPECT_TRUE(design_broadcast(*b, DEMOD_RATE, FACTOR, 8000, true, 50));
  EXPECT_TRUE(design_broadcast(*b, DEMOD_RATE, FACTOR, 96000, false, 50));
  // 7999 and 96001 sit one step outside the 8000 and 96000 accepted above, which pins both ends of
  // the range of output rates.
  EXPECT_FALSE(design_broadcast(*b, DEMOD_RATE, FACTOR, 7999, false, 50));
  EXPECT_FALSE(design_broadcast(*b, DEMOD_RATE, FACTOR, 96001, false, 50));
  EXPECT_FALSE(design_broadcast(*b, DEMOD_RATE, 8, 48000, false, 50));  // 85 kHz multiplex
  EXPECT_FALSE(design_broadcast(*b, DEMOD_RATE, 0, 48000, false, 50));
  EXPECT_FALSE(design_broadcast(*b, DEMOD_RATE, FACTOR, 48000, false, 0));
  int16_t out[8];
  const int32_t bb[8] = {};
  // Zero taps mark the converter as not designed. The whole chain must then write nothing, even
  // though its other stages may be usable.
  b->converter.taps = 0;
  EXPECT_EQ(run_broadcast(*b, bb, 4, out), 0u);
}

namespace {

using samples = std::vector<float>;

// A stage that keeps state from block to block, fed count inputs at a time.
struct split_stage {
  std::string name;
  // The stages below reset by designing again, so the test also relies on a design clearing the
  // history of an earlier run.
  std::function<void()> reset;
  std::function<samples(const float* in, size_t count)> feed;
};

samples run_in_blocks(const split_stage& stage, const samples& input,
                      const std::vector<size_t>& splits) {
  stage.reset();
  samples out;
  size_t begin = 0;
  // The splits are end positions in the input, not lengths, and must not decrease or pass its end,
  // since end - begin is unsigned. The input's size is added as the last one, so an empty list
  // means a single block.
  std::vector<size_t> ends = splits;
  ends.push_back(input.size());
  for (size_t end : ends) {
    const samples block = stage.feed(input.data() + begin, end - begin);
    out.insert(out.end(), block.begin(), block.end());
    begin = end;
  }
  return out;
}

}  // namespace

TEST(BroadcastContinuity, SplitBlocksGiveTheSameOutput) {
  // A stereo programme's multiplex and its baseband, 0.1 s.
  programme p;
  p.left_tones = {1000, 7000};
  p.right_tones = {3000};
  const std::vector<int32_t> bb = fm_baseband(p, 0.15, 3.0);
  // The stages are fed the calculated multiplex and not one received from the baseband. Even the
  // decimator gets it, because the comparison is between two runs of the same stage and not with
  // an expected signal.
  samples multiplex;
  for (size_t k = 0; k < bb.size() / 2 / FACTOR; ++k)
    multiplex.push_back(
        static_cast<float>(multiplex_at(p, static_cast<double>(k) / MULTIPLEX_RATE)));
  // The baseband as floats (exact: |v| < 2^24), two per pair.
  const samples pairs(bb.begin(), bb.end());

  auto decimator = std::make_unique<fir_decimator>();
  auto converter = std::make_unique<resampler>();
  auto decoder = std::make_unique<stereo_decoder>();
  auto filter = std::make_unique<deemphasis_filter>();
  std::unique_ptr<broadcast_receiver> chain;
  const split_stage stages[] = {
      {"decimator", [&] { design_fir_decimator(*decimator, FACTOR, DEMOD_RATE, 54000, 116000); },
       [&](const float* in, size_t n) {
         // Seven inputs can give two outputs when the count carried over from the last block is
         // right, hence the one extra place. A block of one input may give none.
         samples out(n / FACTOR + 1);
         out.resize(run_fir_decimator(*decimator, in, n, out.data()));
         return out;
       }},
      {"resampler, one channel",
       [&] { design_resampler(*converter, MULTIPLEX_RATE, 48000, 15000, 19000); },
       [&](const float* in, size_t n) {
         // The capacity is asked for before every run, as the number of outputs can differ from
         // block to block with the position the resampler has reached.
         samples out(resampler_capacity(*converter, n));
         out.resize(run_resampler(*converter, in, nullptr, n, out.data(), nullptr));
         return out;
       }},
      {"resampler, two channels",
       [&] { design_resampler(*converter, MULTIPLEX_RATE, 44100, 15000, 19000); },
       [&](const float* in, size_t n) {
         samples negated(in, in + n);
         // The second channel is a scaled, inverted copy, so it differs from the first. Histories
         // that were swapped or shared between the channels at a block edge would change the
         // output.
         for (float& v : negated) v = -v * 0.5f;
         samples a(resampler_capacity(*converter, n)), b(a.size());
         const size_t m = run_resampler(*converter, in, negated.data(), n, a.data(), b.data());
         samples both;
         for (size_t i = 0; i < m; ++i) {
           both.push_back(a[i]);
           both.push_back(b[i]);
         }
         return both;
       }},
      {"stereo decoder", [&] { design_stereo_decoder(*decoder, MULTIPLEX_RATE); },
       [&](const float* in, size_t n) {
         samples out(n);
         decode_stereo(*decoder, in, n, out.data());
         return out;
       }},
      {"de-emphasis", [&] { design_deemphasis(*filter, 75e-6, 48000); },
       [&](const float* in, size_t n) {
         samples out(in, in + n);
         run_deemphasis(*filter, out.data(), n, 1);
         return out;
       }},
  };
  // The cuts leave a first block of a single sample, a last block of a single sample and, with
  // 5000 given twice, an empty block in between, which must change nothing.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7}, {4095, 4096, 4097}, {5000, 5000, 5001}, {multiplex.size() - 1}};
  for (const split_stage& stage : stages) {
    const samples whole = run_in_blocks(stage, multiplex, {});
    ASSERT_FALSE(whole.empty()) << stage.name;
    for (const auto& split : splits) {
      // The floats must be equal and not merely close, so a stage has to do the same arithmetic in
      // the same order wherever the block edges fall.
      EXPECT_EQ(run_in_blocks(stage, multiplex, split), whole)
          << stage.name << ", first split at " << split.front();
    }
  }
  // The whole chain, mono and stereo, on the baseband (split in pairs).
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "chain, stereo" : "chain, mono");
    chain = make_chain(stereo);
    auto whole_run = [&](std::vector<size_t> cuts) {
      // The chain is designed once and reset here before each run, so the comparison also fails if
      // the reset leaves any history behind that affects the audio.
      reset_broadcast(*chain);
      std::vector<int16_t> out;
      std::vector<int16_t> audio(bb.size() + 16);
      size_t begin = 0;
      // The cuts are taken by value because the end of the input is added to them. They count
      // pairs, so the data pointer below moves by twice as much.
      cuts.push_back(bb.size() / 2);
      for (size_t end : cuts) {
        const size_t m = run_broadcast(*chain, bb.data() + 2 * begin, end - begin, audio.data());
        out.insert(out.end(), audio.begin(), audio.begin() + static_cast<long>(m));
        begin = end;
      }
      return out;
    };
    const std::vector<int16_t> whole = whole_run({});
    // About 7200 values are expected in mono and 14400 in stereo. The check keeps two empty
    // outputs from passing as equal.
    ASSERT_GT(whole.size(), 1000u);
    for (const std::vector<size_t>& cut :
         std::vector<std::vector<size_t>>{{1}, {3}, {4095, 4097}, {65535}, {bb.size() / 2 - 1}}) {
      EXPECT_EQ(whole_run(cut), whole) << "first split at " << cut.front();
    }
  }
  (void)pairs;
}
