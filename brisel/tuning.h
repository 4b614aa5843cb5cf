// The tuning plan: how fast and where the radio captures so that the wanted
// channel sits a quarter of the capture rate below the tuned frequency, and the
// report printed for the initial plan. Pure computation; the radio calls are
// made by the main routine.
#pragma once

#include <cstdint>
#include <string>

#include "receiver_settings.h"
#include "settings.h"

namespace brisel {

// Indexed by output_oversampling (0..16): the odd part of the index, 1 for 0.
// Only the buffer-size report uses it.
extern const int32_t buffer_multiple[17];

// Bytes named in the "Buffer size" report for an output oversampling of 0..16.
int32_t reported_buffer_bytes_for(int32_t output_oversampling);

struct tuning_plan {
  uint32_t capture_rate;       // input_oversampling x sample_rate
  uint64_t capture_frequency;  // never wraps: computed in 64 bits
};

// Sets channel_index, input_oversampling and level_scale for the channel at
// index and returns where and how fast the radio must capture.
tuning_plan plan_channel(receiver_settings& s, int32_t index);

// The steps between reading the options and the initial plan that only touch
// the settings: the input oversampling and level scale of the plan, the
// wide-band channel offset and the de-emphasis divisor (none of them with -B,
// whose chain centres its channel and is built with each channel). Always
// true; a channel that cannot be built is told by design_channel.
bool prepare_tuning(receiver_settings& s, const radio_settings& radio);

// Divisor of the -D filter for the rate that reaches it: output_rate when the
// rate reducer runs (output_rate > 0), otherwise sample_rate /
// output_oversampling, so -r 0 or a negative -r count as not set, like the
// default -1. Never below 1.
int32_t deemphasis_divisor_for(const receiver_settings& s);

// The report of the initial plan, six lines; freq_failed selects the warning in
// place of the "Tuned to" line.
std::string tuning_report(const receiver_settings& s, const tuning_plan& plan,
                          int32_t reported_buffer_bytes, bool freq_failed);

// Where the scanner is, told on standard error: "Channel %u Hz." for a hop, at
// most HOP_LINES_PER_SECOND of them in any second; the hops beyond are counted
// and told in one line ("Scanned 37 more channels in 0.8 s, the last at
// 118925000 Hz.") before the next channel line, or once the scan rests on a
// channel for HOP_REST_MS, or at the end of the run. Pure: the caller gives
// the time and prints what comes back.
constexpr int HOP_LINES_PER_SECOND = 4;
constexpr int64_t HOP_REST_MS = 300;

struct hop_report {
  int64_t window_start_ms = 0;
  int lines_in_window = 0;
  bool started = false;
  uint32_t untold = 0;          // hops since the last line
  int64_t first_untold_ms = 0;  // when the first of them was made
  int64_t last_hop_ms = 0;
  uint32_t last_frequency = 0;
  bool squelch = false;  // the summary tells squelch changes, not hops
};

// The lines to print for a hop to the channel at frequency, made at now_ms.
std::string report_hop(hop_report& r, uint32_t frequency, int64_t now_ms);

// The same limit and summary for the squelch of every channel at once (-P):
// "Channel %u Hz." when a channel's squelch opens, "Channel %u Hz closed."
// when it closes; the changes beyond the limit are told as "Squelch changed
// 12 more times in 0.8 s, the last at 118925000 Hz.".
std::string report_squelch(hop_report& r, uint32_t frequency, bool opened, int64_t now_ms);

// The summary of untold hops, if there are any and the scan has rested for
// HOP_REST_MS (or always, at the end of the run); "" otherwise.
std::string report_rest(hop_report& r, int64_t now_ms, bool run_ended);

}  // namespace brisel
