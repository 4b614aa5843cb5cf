#include "tuning.h"

#include <cstdio>

#include "demodulators.h"
#include "dsp/audio_filters.h"

namespace brisel {

namespace {
constexpr uint32_t MIN_CAPTURE_RATE = 1000000;  // the capture rate exceeds this
constexpr int32_t BASE_BUFFER_BYTES = 262144;
}  // namespace

const int32_t buffer_multiple[17] = {1, 1, 1, 3, 1, 5, 3, 7, 1, 9, 5, 11, 3, 13, 7, 15, 1};

int32_t reported_buffer_bytes_for(int32_t output_oversampling) {
  return buffer_multiple[output_oversampling] * BASE_BUFFER_BYTES;
}

// sample_rate is at least 3907 here (checked with the command line), so the
// oversampling is 1..256 and the capture rate never wraps below 2^32 unless
// sample_rate alone is that high.
tuning_plan plan_channel(receiver_settings& s, int32_t index) {
  s.channel_index = index;
  s.input_oversampling = static_cast<int32_t>(MIN_CAPTURE_RATE / s.sample_rate + 1);
  tuning_plan plan;
  plan.capture_rate = static_cast<uint32_t>(s.input_oversampling) * s.sample_rate;
  plan.capture_frequency = static_cast<uint64_t>(s.channels[index]) + plan.capture_rate / 4 +
                           (static_cast<uint64_t>(s.lower_edge) * s.sample_rate) / 2;
  s.level_scale = 32768 / (s.input_oversampling * 128);
  if (s.level_scale < 1) s.level_scale = 1;
  if (s.demodulator == demodulate_fm) s.level_scale = 1;
  return plan;
}

bool prepare_tuning(receiver_settings& s, const radio_settings& radio) {
  // The broadcast receiver centres its channel, whatever an earlier -W set;
  // each channel builds its filters for the rates of this run.
  if (s.demodulator == demodulate_broadcast) return true;
  // The wide-band preset tunes 16 kHz above the channel.
  if (radio.wide_band) s.channels[0] += WIDE_BAND_OFFSET;
  if (s.deemphasis) s.deemphasis_divisor = deemphasis_divisor_for(s);
  return true;
}

int32_t deemphasis_divisor_for(const receiver_settings& s) {
  // The filter runs at the rate that reaches it: the output rate when the rate
  // reducer runs (output_rate > 0), otherwise the demodulation rate divided by
  // the output oversampling. An -r of 0 or below leaves the reducer off, so it
  // counts as not set, like the default -1.
  double rate;
  if (s.output_rate > 0) {
    rate = s.output_rate;
  } else {
    rate = s.output_oversampling > 0
               ? static_cast<double>(s.sample_rate / static_cast<uint32_t>(s.output_oversampling))
               : 0.0;
  }
  return dsp::step_deemphasis_divisor(rate);
}

std::string tuning_report(const receiver_settings& s, const tuning_plan& plan,
                          int32_t reported_buffer_bytes, bool freq_failed) {
  // Both integers pass through single precision, as the report always did.
  float bytes = static_cast<float>(reported_buffer_bytes);
  float rate = static_cast<float>(static_cast<int32_t>(plan.capture_rate));
  double milliseconds = static_cast<double>(bytes) * 500 / static_cast<double>(rate);
  uint32_t output_rate = s.output_rate > 0 ? static_cast<uint32_t>(s.output_rate)
                                           : s.sample_rate / s.output_oversampling;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "Oversampling input by: %ix.\n"
                        "Oversampling output by: %ix.\n"
                        "Buffer size: %0.2fms\n",
                        s.input_oversampling, s.output_oversampling, milliseconds);
  std::string report(text, n);
  if (freq_failed) {
    report += "WARNING: Failed to set center freq.\n";
  } else {
    n = std::snprintf(text, sizeof text, "Tuned to %llu Hz.\n",
                      static_cast<unsigned long long>(plan.capture_frequency));
    report.append(text, n);
  }
  n = std::snprintf(text, sizeof text, "Sampling at %u Hz.\nOutput at %u Hz.\n", plan.capture_rate,
                    output_rate);
  report.append(text, n);
  return report;
}

namespace {

std::string untold_summary(hop_report& r) {
  char text[160];
  const double seconds = static_cast<double>(r.last_hop_ms - r.first_untold_ms) / 1000.0;
  if (r.squelch)
    std::snprintf(text, sizeof text, "Squelch changed %u more %s in %.1f s, the last at %u Hz.\n",
                  r.untold, r.untold == 1 ? "time" : "times", seconds, r.last_frequency);
  else
    std::snprintf(text, sizeof text, "Scanned %u more %s in %.1f s, the last at %u Hz.\n", r.untold,
                  r.untold == 1 ? "channel" : "channels", seconds, r.last_frequency);
  r.untold = 0;
  return text;
}

// One line under the limit, or counted for the summary.
std::string report_line(hop_report& r, const char* line, uint32_t frequency, int64_t now_ms) {
  std::string lines;
  if (!r.started || now_ms - r.window_start_ms >= 1000) {
    r.started = true;
    r.window_start_ms = now_ms;
    r.lines_in_window = 0;
  }
  if (r.lines_in_window < HOP_LINES_PER_SECOND) {
    if (r.untold > 0) lines = untold_summary(r);
    lines += line;
    ++r.lines_in_window;
  } else {
    if (r.untold == 0) r.first_untold_ms = now_ms;
    ++r.untold;
  }
  r.last_hop_ms = now_ms;
  r.last_frequency = frequency;
  return lines;
}

}  // namespace

std::string report_hop(hop_report& r, uint32_t frequency, int64_t now_ms) {
  char text[64];
  std::snprintf(text, sizeof text, "Channel %u Hz.\n", frequency);
  return report_line(r, text, frequency, now_ms);
}

std::string report_squelch(hop_report& r, uint32_t frequency, bool opened, int64_t now_ms) {
  r.squelch = true;
  char text[64];
  std::snprintf(text, sizeof text, opened ? "Channel %u Hz.\n" : "Channel %u Hz closed.\n",
                frequency);
  return report_line(r, text, frequency, now_ms);
}

std::string report_rest(hop_report& r, int64_t now_ms, bool run_ended) {
  if (r.untold == 0 || (!run_ended && now_ms - r.last_hop_ms < HOP_REST_MS)) return "";
  return untold_summary(r);
}

}  // namespace brisel
