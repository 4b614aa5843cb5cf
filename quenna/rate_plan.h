// How quenna serves a client's rate: rates below what the radio delivers are
// captured at a whole multiple and decimated (dsp/rate_converter.h), and the
// lines that explain the plan. Pure computation.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/rate_converter.h"

namespace quenna {

// The rates a HackRF delivers, in samples per second.
constexpr uint32_t RADIO_MIN_RATE = 2000000;
constexpr uint32_t RADIO_MAX_RATE = 20000000;
// The largest factor the converter takes.
using dsp::MAX_DECIMATION;

// How a client's rate is served.
struct rate_plan {
  bool accepted = false;  // false: the radio keeps the rate it has
  uint32_t radio_rate = 0;
  int factor = 1;  // 1: the radio's bytes go out as they are
  bool operator==(const rate_plan&) const = default;
};

// With convert set, a rate below RADIO_MIN_RATE is captured at the smallest
// whole multiple N x rate that is at least RADIO_MIN_RATE and decimated by N.
// Without it every accepted rate goes to the radio as asked. 0 and rates above
// RADIO_MAX_RATE are refused either way (the library's arithmetic overflows
// from 2^27 Hz), as are rates that would need a factor above MAX_DECIMATION.
rate_plan plan_rate(uint32_t client_rate, bool convert);

// The line that explains a plan: "set sample rate R (radio at S, decimating by N)\n"
// when it converts, "set sample rate R\n" otherwise (R printed signed, as the
// command trace has always done), and for a refused rate the warning
// "Refusing sample rate R Hz: ...\n" in refusal.
struct rate_messages {
  std::string trace;
  std::string refusal;
};
rate_messages describe_rate(uint32_t client_rate, const rate_plan& plan);

}  // namespace quenna
