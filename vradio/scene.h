// Synthesized scenes: what the radio receives, computed for the frequency and
// sample rate tuned at each block. No threads and no I/O here (except
// load_scene_audio), so the tests call every stage directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wav.h"

namespace vradio {

enum class element_kind { carrier, fm, am, usb, lsb, wavfm, wavam, noise, stereo, bandnoise };

struct scene_element {
  element_kind kind = element_kind::carrier;
  double freq = 0;                  // absolute radio frequency, Hz
  double level = 0.5;               // peak amplitude, fraction of full scale (noise: RMS)
  std::vector<double> tones{1000};  // modulating tones, Hz (bandnoise: its tones' offsets)
  double dev = 5000;                // peak FM deviation, Hz
  double depth = 0.5;               // AM depth, 0..1
  double from = 0;                  // stream seconds the element switches on
  double until = std::numeric_limits<double>::infinity();  // ... and off
  std::string file;                                        // WAV for wavfm, wavam (and stereo)
  bool loop = false;                       // repeat the WAV; otherwise silent audio after its end
  std::shared_ptr<const wav_audio> audio;  // filled by load_scene_audio
  // stereo: a broadcast multiplex. tones holds the left channel's tones and
  // then the right's; left_tones counts the first.
  size_t left_tones = 0;
  double pilot = 0.09;  // the 19 kHz pilot's share of the deviation
  double pilot_off = std::numeric_limits<double>::infinity();  // stream seconds
  double emphasis = 50;  // pre-emphasis time constant, us (0: none)
  double width = 10000;  // bandnoise: the band it fills, Hz
};

// The most samples one period of a periodic scene may hold by default: 16 MB of
// work buffer per stream, 105 ms at 20 MS/s (frequencies on a 10 Hz grid).
inline constexpr uint64_t DEFAULT_MAX_PERIOD = uint64_t{1} << 21;
// The most a scene may ask for: 128 MB per stream.
inline constexpr uint64_t MAX_PERIOD = uint64_t{1} << 24;

struct scene {
  std::vector<scene_element> elements;
  // The element "periodic": the elements that repeat (see repeats) are
  // rendered once per period of the scene at the tuning and rate in force and
  // that period is replayed, as long as it holds at most max_period samples.
  bool periodic = false;
  uint64_t max_period = DEFAULT_MAX_PERIOD;
};

// Parses "KIND:KEY=VALUE,...;KIND:..." (the part after "scene:"). WAV files are
// named, not read. On failure returns false with a one-line reason in error.
bool parse_scene(std::string_view text, scene& out, std::string& error);

// Reads the WAV of every wavfm and wavam element, and of every stereo element
// that names one (pre-emphasised as the element asks).
bool load_scene_audio(scene& s, std::string& error);

// Per element, what carries over from block to block. Phases are 32-bit
// fractions of a turn so that a run of samples advanced one by one and the same
// run skipped at once end in the same state: the output does not depend on how
// the stream is cut into blocks.
struct element_state {
  uint32_t carrier_phase = 0;
  std::vector<uint32_t> tone_phase;  // one per tone (usb/lsb: the tone's own carrier)
  uint64_t wav_position = 0;         // in WAV samples, 32.32 fixed point
  uint64_t rng = 0;                  // noise: its own generator, so that two noise
                                     // elements draw the same values however the
                                     // stream is cut
  uint32_t pilot_phase = 0;          // stereo: the pilot's; the subcarrier's is twice it
  uint64_t pilot_samples = 0;        // stereo: of this render, those with the pilot on
};

struct scene_state {
  std::vector<element_state> elements;
  // A periodic scene's repeating elements, summed over one period (interleaved
  // I, Q, before scaling), for the tuning, rate and filter it was made for.
  std::vector<float> period_mix;
  uint64_t period = 0;  // samples; 0: none, every element is rendered as it goes
  double period_tuned = -1, period_rate = 0;
  uint32_t period_filter = 0;
  double rate = 0;               // the rate of the samples counted below
  double time_base = 0;          // stream seconds when that rate took effect
  uint64_t samples_at_rate = 0;  // samples rendered since then
  std::vector<float> mix;        // work buffer, interleaved I, Q
};

// A fresh stream: every phase 0, stream time 0, the noise generator seeded the
// same way each time (so a stream is reproducible).
void reset_scene_state(const scene& s, scene_state& state);

// Renders samples I/Q pairs (2 × samples signed bytes) of the scene as received
// at tuned_hz with the given rate through a baseband filter of filter_hz
// (band.h): each element at the filter's gain at its offset, one beyond ±rate/2
// folded into the band as the ADC folds it. filter_hz 0 is an ideal band: an
// element farther than rate/2 from tuned_hz is not received, the others are at
// full level. The sum is scaled to ±127, rounded and clamped to -128..127.
// A periodic scene makes its period when the tuning, rate or filter differs
// from the last call's (scene_state::period says whether it has one).
void render_scene(const scene& s, scene_state& state, double tuned_hz, double rate,
                  uint32_t filter_hz, int8_t* out, size_t samples);

// Whether a periodic scene renders the element into its period: a carrier, an
// fm, am, usb, lsb or bandnoise element on from the start and never off. The others (noise,
// WAV audio, stereo, elements switched by time) are rendered as they go.
bool repeats(const scene_element& e);

// The samples after which every repeating element received at tuned_hz with
// this rate and filter comes back to its start exactly: the rate and every
// frequency involved (each offset from tuned_hz, each tone) in whole Hz, and
// the period rate / gcd at most s.max_period. 0 when the scene is not
// periodic, has no such period, or no repeating element is received.
uint64_t scene_period(const scene& s, double tuned_hz, double rate, uint32_t filter_hz);

// Stream seconds of the next sample to be rendered.
double scene_time(const scene_state& state);

}  // namespace vradio
