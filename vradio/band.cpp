#include "band.h"

#include <cmath>
#include <iterator>

namespace vradio {

uint32_t compute_filter_bandwidth(uint32_t hz) {
  for (size_t i = 0; i < std::size(FILTER_BANDWIDTHS); ++i) {
    if (FILTER_BANDWIDTHS[i] < hz) continue;
    if (i == 0 || FILTER_BANDWIDTHS[i] == hz) return FILTER_BANDWIDTHS[i];
    return FILTER_BANDWIDTHS[i - 1];
  }
  return 0;
}

uint32_t compute_filter_bandwidth_round_down_lt(uint32_t hz) {
  size_t i = 0;
  while (i < std::size(FILTER_BANDWIDTHS) && FILTER_BANDWIDTHS[i] < hz) ++i;
  return FILTER_BANDWIDTHS[i == 0 ? 0 : i - 1];
}

std::optional<uint32_t> firmware_filter_bandwidth(uint32_t hz) {
  for (uint32_t bandwidth : FILTER_BANDWIDTHS)
    if (bandwidth >= hz) return bandwidth;
  return std::nullopt;
}

uint32_t filter_for_rate(double rate) {
  // The library converts three quarters of the rate to 32 bits; above 5.7 GHz
  // it would not fit (no real device gets that far), and is taken as the top.
  double hz = 0.75 * rate;
  uint32_t asked = hz >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(hz);
  // Above 28 MHz the library asks for 0, which the firmware takes as the
  // narrowest filter.
  return *firmware_filter_bandwidth(compute_filter_bandwidth(asked));
}

double filter_gain(double offset_hz, uint32_t filter_hz) {
  constexpr int ORDER = 5;
  double x = offset_hz / (0.5 * filter_hz);
  double power = 1 / (1 + std::pow(x * x, ORDER));
  static const double floor_power = std::pow(10.0, FILTER_FLOOR_DB / 10);
  return power < floor_power ? 0 : std::sqrt(power);
}

double band_gain(double offset_hz, double rate, uint32_t filter_hz) {
  if (filter_hz == 0) return std::abs(offset_hz) <= rate / 2 ? 1 : 0;
  return filter_gain(offset_hz, filter_hz);
}

}  // namespace vradio
