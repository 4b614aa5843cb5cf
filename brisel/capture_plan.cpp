#include "capture_plan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "dsp/channel_bank.h"
#include "radio/hardware_limits.h"

namespace brisel {

namespace {

// The usable band of the largest capture: 0.8 x 20 MS/s.
constexpr int64_t MAX_USABLE_HZ = static_cast<int64_t>(radio::MAX_SAMPLE_RATE) * 8 / 10;
// The firmware refuses MAX_FREQUENCY itself.
constexpr int64_t HIGHEST_CENTRE = radio::MAX_FREQUENCY - 1;

bool thirteen_smooth(int64_t n) {
  for (int64_t f : {2, 3, 5, 7, 11, 13})
    while (n % f == 0) n /= f;
  return n == 1;
}

std::vector<uint32_t> rate_grid() {
  std::vector<uint32_t> grid;
  for (uint32_t r = radio::MIN_SAMPLE_RATE; r <= radio::MAX_SAMPLE_RATE; r += CAPTURE_RATE_STEP)
    if (capture_rate_allowed(r)) grid.push_back(r);
  return grid;
}

// The largest |channel - centre| that dsp::channel_fits takes, in whole Hz:
// 10 (2 |offset| + rate) <= 8 fs. Negative when not even offset 0 fits.
int64_t largest_offset(int64_t capture_rate, int64_t channel_rate) {
  const int64_t room = 8 * capture_rate - 10 * channel_rate;
  return room < 0 ? -1 : room / 20;
}

// The centre for the distinct ascending channels u at capture rate fs, by the
// rules in the header; none when there is no such centre.
std::optional<int64_t> choose_centre(std::span<const uint32_t> u, int64_t fs, int64_t rate) {
  const int64_t reach = largest_offset(fs, rate);
  if (reach < 0 || u.empty()) return std::nullopt;
  const int64_t lo = u.front();
  const int64_t hi = u.back();
  // Centres that keep every channel inside the usable band, and the radio's.
  const int64_t a = std::max(hi - reach, radio::MIN_FREQUENCY);
  const int64_t b = std::min(lo + reach, HIGHEST_CENTRE);
  if (a > b) return std::nullopt;
  // The spur must be at least this far from every channel: 2 |c - C| >= rate.
  const int64_t margin = (rate + 1) / 2;
  // Between two neighbours: the point of the gap nearest its middle, the gap
  // whose point lies nearest the middle of [a, b]; the lower one on a tie.
  const int64_t middle = a + (b - a) / 2;
  std::optional<int64_t> best;
  int64_t best_distance = 0;
  for (size_t i = 0; i + 1 < u.size(); ++i) {
    const int64_t low = std::max<int64_t>(int64_t{u[i]} + margin, a);
    const int64_t high = std::min<int64_t>(int64_t{u[i + 1]} - margin, b);
    if (low > high) continue;
    const int64_t gap_middle = int64_t{u[i]} + (int64_t{u[i + 1]} - u[i]) / 2;
    const int64_t point = std::clamp(gap_middle, low, high);
    const int64_t distance = point > middle ? point - middle : middle - point;
    if (!best || distance < best_distance) {
      best = point;
      best_distance = distance;
    }
  }
  if (best) return best;
  // Outside the channels: above the highest, else below the lowest.
  const int64_t away = std::max(margin, fs / 4);
  if (std::max(a, hi + margin) <= b) return std::clamp(hi + away, std::max(a, hi + margin), b);
  if (a <= std::min(b, lo - margin)) return std::clamp(lo - away, a, std::min(b, lo - margin));
  return std::nullopt;
}

// MHz with three decimals, or as many more as the value needs.
std::string mhz(int64_t hz) {
  char text[48];
  if (hz % 1000 == 0) {
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, hz / 1000000, hz / 1000 % 1000);
  } else {
    int n = std::snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, hz / 1000000, hz % 1000000);
    while (text[n - 1] == '0') text[--n] = '\0';
  }
  return text;
}

// In kHz when that is whole, otherwise in Hz.
std::string khz(int64_t hz) {
  char text[48];
  if (hz % 1000 == 0)
    std::snprintf(text, sizeof text, "%" PRId64 " kHz", hz / 1000);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " Hz", hz);
  return text;
}

std::string count_word(size_t n) {
  static const char* const words[] = {"zero", "one", "two",   "three", "four",
                                      "five", "six", "seven", "eight", "nine"};
  return n < 10 ? words[n] : std::to_string(n);
}

// Cuts the distinct ascending channels into lists, each as long as a 20 MS/s
// capture holds (a single channel always fits once the rate does).
std::string split_text(std::span<const uint32_t> u, int64_t rate) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < u.size()) {
    size_t end = start + 1;
    while (end < u.size() &&
           choose_centre(u.subspan(start, end + 1 - start), radio::MAX_SAMPLE_RATE, rate))
      ++end;
    std::string part = mhz(u[start]);
    if (end - 1 > start) part += "-" + mhz(u[end - 1]);
    parts.push_back(part + " MHz");
    start = end;
  }
  // At most four lists named: the first two, the last, and "..." between.
  std::vector<std::string> named = parts;
  if (parts.size() > 4) named = {parts[0], parts[1], "...", parts.back()};
  std::string text = "split them into " + count_word(parts.size()) + " lists, for example ";
  for (size_t i = 0; i < named.size(); ++i) {
    if (i > 0) text += i + 1 == named.size() ? " and " : ", ";
    text += named[i];
  }
  return text + ".\n";
}

capture_plan refuse(std::string text) {
  capture_plan plan;
  plan.refusal = std::move(text);
  return plan;
}

}  // namespace

bool capture_rate_allowed(int64_t rate) {
  return rate >= radio::MIN_SAMPLE_RATE && rate <= radio::MAX_SAMPLE_RATE &&
         rate % CAPTURE_RATE_STEP == 0 && thirteen_smooth(rate / 500);
}

capture_plan plan_capture(std::span<const uint32_t> channels, int64_t channel_rate) {
  char text[256];
  if (channels.empty()) return refuse("Give at least one channel to capture.\n");
  if (channels.size() > static_cast<size_t>(MAX_PLAN_CHANNELS)) {
    std::snprintf(text, sizeof text, "At most %d channels are captured at once; %zu were given.\n",
                  MAX_PLAN_CHANNELS, channels.size());
    return refuse(text);
  }
  std::vector<uint32_t> u(channels.begin(), channels.end());
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  const uint32_t single[] = {u.front()};
  // Bounded first, so that the fit's arithmetic cannot overflow.
  if (channel_rate <= 0 || channel_rate > radio::MAX_SAMPLE_RATE ||
      !choose_centre(single, radio::MAX_SAMPLE_RATE, channel_rate)) {
    std::snprintf(text, sizeof text,
                  "A channel %" PRId64
                  " Hz wide does not fit into one capture beside the "
                  "radio's centre spur.\n",
                  channel_rate);
    return refuse(text);
  }
  if (!choose_centre(u, radio::MAX_SAMPLE_RATE, channel_rate)) {
    const int64_t span = int64_t{u.back()} - u.front() + channel_rate;
    std::string line = "The channels span " + mhz(span) + " MHz (" + mhz(u.front()) + " to " +
                       mhz(u.back()) + " MHz, each " + khz(channel_rate) + " wide)";
    // Narrow enough, but packed too closely for the spur to sit between two.
    if (span <= MAX_USABLE_HZ) line += " with no room between them for the radio's centre spur";
    line += "; one capture holds " + mhz(MAX_USABLE_HZ) + " MHz: ";
    return refuse(line + split_text(u, channel_rate));
  }
  // A centre exists at 20 MS/s, and the band of centres only widens with the
  // rate: the smallest rate of the grid with one is found by bisection.
  const std::vector<uint32_t> grid = rate_grid();
  size_t low = 0;
  size_t high = grid.size() - 1;  // works
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (choose_centre(u, grid[mid], channel_rate))
      high = mid;
    else
      low = mid + 1;
  }
  capture_plan plan;
  plan.accepted = true;
  plan.capture_rate = grid[low];
  plan.centre_hz = *choose_centre(u, plan.capture_rate, channel_rate);
  plan.channel_rate = channel_rate;
  plan.repeated = static_cast<int32_t>(channels.size() - u.size());
  plan.spur_distance = INT64_MAX;
  for (uint32_t c : u) {
    const int64_t offset = int64_t{c} - plan.centre_hz;
    plan.offsets.push_back(offset);
    plan.spur_distance = std::min(plan.spur_distance, offset < 0 ? -offset : offset);
  }
  plan.channels = std::move(u);
  return plan;
}

std::string capture_report(const capture_plan& plan) {
  if (!plan.accepted || plan.channels.empty()) return "";
  char text[256];
  std::string note;
  if (plan.repeated > 0) {
    std::snprintf(text, sizeof text, " (%d repeated %s taken once)", plan.repeated,
                  plan.repeated == 1 ? "frequency" : "frequencies");
    note = text;
  }
  std::string report;
  if (plan.channels.size() == 1) {
    std::snprintf(text, sizeof text, "Capturing 1 channel at %u Hz, %" PRId64 " Hz wide%s.\n",
                  plan.channels.front(), plan.channel_rate, note.c_str());
  } else {
    std::snprintf(text, sizeof text,
                  "Capturing %zu channels from %u to %u Hz, %" PRId64 " Hz each%s.\n",
                  plan.channels.size(), plan.channels.front(), plan.channels.back(),
                  plan.channel_rate, note.c_str());
  }
  report += text;
  const int64_t reach = static_cast<int64_t>(plan.capture_rate) * 4 / 10;
  std::snprintf(text, sizeof text,
                "Tuned to %" PRId64 " Hz, %" PRId64
                " Hz from the nearest channel.\nSampling at %u Hz.\n"
                "Usable band %" PRId64 " to %" PRId64 " Hz.\n",
                plan.centre_hz, plan.spur_distance, plan.capture_rate, plan.centre_hz - reach,
                plan.centre_hz + reach);
  report += text;
  return report;
}

}  // namespace brisel
