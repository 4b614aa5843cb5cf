// A listener's demodulator: its channel of the bank (complex baseband at the
// channel rate, units of full scale) to mono audio at 12 or 24 kHz, for the
// five modes a listener chooses from. The chain is the library's stages: the
// FM discriminator (with de-emphasis for broadcast FM), the FIR decimator from
// the channel rate to the audio rate; for AM the envelope over its own carrier
// (so the audio's level is the modulation depth, whatever the station's
// strength); for the sidebands a complex band-pass that keeps one side of the
// carrier, with a slow automatic gain.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "deemphasis.h"
#include "fir_decimator.h"
#include "fm_discriminator.h"

namespace dsp {

enum class listen_mode { nbfm, wfm, am, usb, lsb };

struct listen_mode_info {
  listen_mode mode;
  std::string_view name;                                    // as the page names it
  int32_t min_bandwidth, max_bandwidth, default_bandwidth;  // Hz
  int32_t audio_rate;                                       // Hz
};
// Every mode, in the order of listen_mode.
extern const listen_mode_info LISTEN_MODES[5];
const listen_mode_info& mode_info(listen_mode m);
// False for a name that is none of them.
bool find_listen_mode(std::string_view name, listen_mode& m);

// The channel a mode and bandwidth take: the smallest whole multiple of the
// audio rate whose bank channel passes the bandwidth (0.8 x the rate).
struct listener_plan {
  int32_t audio_rate = 0;
  int32_t factor = 0;        // channel rate / audio rate
  int64_t channel_rate = 0;  // Hz
};
listener_plan plan_listener(listen_mode m, int32_t bandwidth);

struct listener_demodulator {
  listen_mode mode = listen_mode::nbfm;
  int32_t bandwidth = 0;
  listener_plan plan;
  fm_discriminator discriminator{};
  deemphasis_filter deemphasis{};
  std::unique_ptr<fir_decimator> decimator;  // channel rate to audio rate
  // The sidebands' complex band-pass: taps and the last taps - 1 inputs.
  std::vector<std::complex<float>> sideband_taps;
  std::vector<std::complex<float>> sideband_line;
  float carrier = 0;      // AM: the carrier's mean envelope
  int64_t carrier_n = 0;  // AM: samples in it while it is still a plain mean
  float peak = 0;         // sidebands: the gain control's level
  // Work, per block.
  std::vector<int32_t> values;
  std::vector<int16_t> phases;
  std::vector<float> wide;
};

// False (the record unusable) for a bandwidth outside the mode's range.
bool design_listener_demodulator(listener_demodulator& d, listen_mode m, int32_t bandwidth);
void reset_listener_demodulator(listener_demodulator& d);

// Demodulates count channel samples and appends the audio (about -1..1) to
// audio: count / factor samples over time, whatever the cut of the input.
void run_listener_demodulator(listener_demodulator& d, const std::complex<float>* in, size_t count,
                              std::vector<float>& audio);

// The mean power of the samples (1 = a full-scale tone); 0 for none.
double mean_power(const std::complex<float>* in, size_t count);

}  // namespace dsp
