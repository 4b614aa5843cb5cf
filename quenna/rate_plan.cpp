/*
 * Chooses the rate the radio runs at for a client and words the outcome. plan_rate decides without
 * keeping state; describe_rate works from that plan and repeats its limits only to name the cause
 * of a refusal.
 */
#include "rate_plan.h"

#include <cstdio>

namespace quenna {

rate_plan plan_rate(uint32_t client_rate, bool convert) {
  if (client_rate == 0 || client_rate > RADIO_MAX_RATE) return {};
  if (!convert || client_rate >= RADIO_MIN_RATE) return {true, client_rate, 1};
  // Rounds up: 48000 gives 2047999 / 48000 = 42, so the radio runs at 2016000. The sum fits 32
  // bits because larger rates returned above.
  const uint32_t factor = (RADIO_MIN_RATE + client_rate - 1) / client_rate;
  if (factor > MAX_DECIMATION) return {};
  // factor x rate < RADIO_MIN_RATE + rate < 2 x RADIO_MIN_RATE: within the radio's range.
  return {true, factor * client_rate, static_cast<int>(factor)};
}

rate_messages describe_rate(uint32_t client_rate, const rate_plan& plan) {
  char text[160];
  rate_messages m;
  const int shown = static_cast<int32_t>(client_rate);
  if (plan.accepted && plan.factor > 1) {
    std::snprintf(text, sizeof text, "set sample rate %d (radio at %u, decimating by %d)\n", shown,
                  plan.radio_rate, plan.factor);
  } else {
    std::snprintf(text, sizeof text, "set sample rate %d\n", shown);
  }
  m.trace = text;
  if (!plan.accepted) {
    if (client_rate == 0 || client_rate > RADIO_MAX_RATE) {
      std::snprintf(text, sizeof text,
                    "Refusing sample rate %u Hz: the radio takes 2 to 20 MS/s.\n", client_rate);
    } else {
      // The printed floor is 2000255 / 256 = 7813; a rate of 7812 would need a factor of 257.
      std::snprintf(text, sizeof text,
                    "Refusing sample rate %u Hz: quenna converts rates down to %u Hz.\n",
                    client_rate, (RADIO_MIN_RATE + MAX_DECIMATION - 1) / MAX_DECIMATION);
    }
    m.refusal = text;
  }
  return m;
}

}  // namespace quenna
