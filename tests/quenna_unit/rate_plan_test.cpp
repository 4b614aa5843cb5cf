// The plan for each client rate: what the radio captures, the factor, and the
// lines that explain it.
#include "quenna/rate_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace quenna {
namespace {

TEST(RatePlan, LowRatesAreCapturedAtAWholeMultipleOfAtLeastTwoMegasamples) {
  struct plan_case {
    uint32_t rate;
    bool convert;
    rate_plan plan;
  };
  const plan_case cases[] = {
      // input: rate, convert  verify: accepted, radio rate, factor
      {250000, true, {true, 2000000, 8}},
      {1024000, true, {true, 2048000, 2}},
      {2048000, true, {true, 2048000, 1}},
      {2000000, true, {true, 2000000, 1}},
      {1999999, true, {true, 3999998, 2}},  // just below: the next multiple is nearly twice
      {300000, true, {true, 2100000, 7}},   // not a divisor of 2 MS/s
      {240000, true, {true, 2160000, 9}},
      {20000000, true, {true, 20000000, 1}},
      {7813, true, {true, 2000128, 256}},  // the largest factor
      {7812, true, {}},                    // would need 257
      {1, true, {}},
      {0, true, {}},
      {20000001, true, {}},
      {4294967295u, true, {}},
      // Without conversion the radio gets what was asked, still within its limits.
      {250000, false, {true, 250000, 1}},
      {1, false, {true, 1, 1}},
      {20000000, false, {true, 20000000, 1}},
      {0, false, {}},
      {134217728, false, {}},  // 2^27, where the library's arithmetic overflows
  };
  for (const plan_case& c : cases) {
    EXPECT_EQ(plan_rate(c.rate, c.convert), c.plan) << c.rate << (c.convert ? "" : " -N");
  }
}

TEST(RatePlan, Messages) {
  struct message_case {
    uint32_t rate;
    bool convert;
    std::string trace, refusal;
  };
  const message_case cases[] = {
      {250000, true, "set sample rate 250000 (radio at 2000000, decimating by 8)\n", ""},
      {250000, false, "set sample rate 250000\n", ""},
      {2048000, true, "set sample rate 2048000\n", ""},
      {0, true, "set sample rate 0\n",
       "Refusing sample rate 0 Hz: the radio takes 2 to 20 MS/s.\n"},
      // The trace shows the signed view as it always has; the refusal the rate as sent.
      {3000000000u, true, "set sample rate -1294967296\n",
       "Refusing sample rate 3000000000 Hz: the radio takes 2 to 20 MS/s.\n"},
      {1000, true, "set sample rate 1000\n",
       "Refusing sample rate 1000 Hz: quenna converts rates down to 7813 Hz.\n"},
  };
  for (const message_case& c : cases) {
    const rate_messages m = describe_rate(c.rate, plan_rate(c.rate, c.convert));
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace quenna
