// The capture that holds every channel of a run at once: the rate and the
// centre the radio takes so that the channel bank can cut each channel out of
// one stream, the text that refuses a list no single capture holds, and the
// report of the plan. Pure computation; the radio calls are the caller's.
//
// The rules:
// - Rates: multiples of 2 kHz from 2 to 20 MS/s whose bank size fs / 500 has
//   no prime factor above 13. On multiples of 2 kHz the bank has 500 Hz bins,
//   so every channel rate that is a multiple of 2 kHz comes from it exactly
//   (dsp::design_bank_layout); the factor limit, the bank's own, keeps its
//   forward FFT on the FFT library's fast sizes. That leaves 492 rates, each
//   at most 2.1 % above the one below. The plan takes the smallest that works.
// - Fit: every channel inside the usable band, dsp::channel_fits:
//   |channel - centre| + rate / 2 <= 0.4 x capture rate.
// - The radio's DC spur at the centre falls on no channel: it lies at least
//   half a channel rate from every channel's centre (so in the stop band of
//   every channel's filter, which reaches its attenuation at half the rate).
//   The centre goes into a gap between two neighbouring channels, at the
//   gap's middle as far as the fit allows, the gap nearest the middle of the
//   band chosen. Where no gap is wide enough (one channel, or channels closer
//   than a channel rate), it goes above the highest channel (else below the
//   lowest), a quarter of the capture rate away where the fit allows (where
//   the scanner puts its channel) and never closer than half a channel rate.
// - The centre stays within the frequencies the radio tunes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brisel {

// Channels that one run demodulates at once, at most.
constexpr int MAX_PLAN_CHANNELS = 1280;
// Capture rates are whole multiples of this (500 Hz bank bins, 4 to a step).
constexpr uint32_t CAPTURE_RATE_STEP = 2000;

struct capture_plan {
  bool accepted = false;
  uint32_t capture_rate = 0;       // samples per second
  int64_t centre_hz = 0;           // where the radio tunes
  int64_t channel_rate = 0;        // the band each channel takes, Hz
  std::vector<uint32_t> channels;  // the distinct frequencies, ascending
  std::vector<int64_t> offsets;    // channel - centre, one per channel above
  int32_t repeated = 0;            // frequencies given more than once, taken once
  int64_t spur_distance = 0;       // from the centre to the nearest channel, Hz
  std::string refusal;             // one line ending in '\n' when not accepted
};

// True for the capture rates the plan considers (the rule above).
bool capture_rate_allowed(int64_t rate);

// The capture for the channels (any order, repeats allowed), each taking
// channel_rate Hz (the rate of the channel's own chain, e.g. its
// demodulator's input rate). Refused, with the text in refusal, for no
// channels or more than MAX_PLAN_CHANNELS, a channel rate no capture holds
// beside the spur, and channels whose span no 20 MS/s capture holds: the text
// gives the span, the limit and a split into lists that each fit.
capture_plan plan_capture(std::span<const uint32_t> channels, int64_t channel_rate);

// The lines that tell an accepted plan, in the words of the tuning report:
//   Capturing 640 channels from 118000000 to 133975000 Hz, 24000 Hz each.
//   Tuned to 125987500 Hz, 12500 Hz from the nearest channel.
//   Sampling at 20000000 Hz.
//   Usable band 117987500 to 133987500 Hz.
// ("Capturing 1 channel at ..." for one; a note "(2 repeated frequencies taken
// once)" before the full stop when some were given twice.)
std::string capture_report(const capture_plan& plan);

}  // namespace brisel
