// A radio that fails after start-up: each failure is said with the library's
// name for it, clients are closed at once while there is no working radio, and
// after 10 seconds without one the server ends with status 1 for its service
// manager to start it afresh.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// "NAME:first:CODE,...,NAME:last:CODE": calls first to last of NAME fail.
std::string failing(const std::string& name, int first, int last, int code) {
  std::string rules;
  for (int n = first; n <= last; ++n) {
    if (!rules.empty()) rules += ',';
    rules += name;
    rules += ':';
    rules += std::to_string(n);
    rules += ':';
    rules += std::to_string(code);
  }
  return rules;
}

struct outage_case {
  const char* name;
  std::string fail;        // input: the virtual radio's failure rules
  bool first_served;       // the first client is served before the failure
  std::string failure;     // verify: the line naming the failure (standard error)
  bool clients_meanwhile;  // the outage lasts long enough to try a client in it
  bool recovers;           // the radio works again within 10 s
};

class RadioOutage : public ::testing::TestWithParam<outage_case> {};

TEST_P(RadioOutage, IsSaidClientsAreClosedAtOnceAndTenSecondsEndTheServer) {
  const outage_case& c = GetParam();
  server s({{"VRADIO_BLOCK_BYTES", "16384"}, {"VRADIO_SPEED", "4"}, {"VRADIO_FAIL", c.fail}});
  ASSERT_TRUE(s.wait_out("listening...\n", patience(20s))) << s.err();
  {
    client first;
    ASSERT_TRUE(first.connect_to(s.port, patience(20s))) << s.err();
    if (c.first_served) {
      ASSERT_EQ(first.read_exact(12 + 20000, patience(20s)).size(), 12u + 20000u);
      first.reset_now();
      ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s))) << s.out() << s.err();
    } else {
      // verify: not a byte, not even the header, and the line says why
      EXPECT_EQ(first.read_exact(12, patience(10s)).size(), 0u);
      ASSERT_TRUE(s.wait_out(" closed at once: the radio did not start\n", patience(10s)))
          << s.out();
    }
  }
  ASSERT_TRUE(s.wait_err(c.failure, patience(20s))) << s.err();
  if (c.clients_meanwhile) {
    client meanwhile;
    ASSERT_TRUE(meanwhile.connect_to(s.port, patience(5s)));
    EXPECT_EQ(meanwhile.read_exact(12, patience(5s)).size(), 0u);
    ASSERT_TRUE(s.wait_out(" closed at once: no working radio\n", patience(10s))) << s.out();
  }
  if (c.recovers) {
    ASSERT_TRUE(s.wait_err("The radio works again.\n", patience(20s))) << s.err();
    client next;
    ASSERT_TRUE(next.connect_to(s.port, patience(20s)));
    EXPECT_EQ(next.read_exact(12 + 20000, patience(20s)).size(), 12u + 20000u) << s.out();
    EXPECT_TRUE(s.proc->running());
  } else {
    ASSERT_TRUE(s.proc->wait_for(patience(30s))) << s.err();
    EXPECT_EQ(s.proc->exit_code(), 1);
    EXPECT_TRUE(s.err().ends_with("No working radio for 10 s: quenna ends.\n")) << s.err();
    EXPECT_EQ(s.out().find("bye!"), std::string::npos);
  }
  const std::string err = s.err();
  // verify: each failure once, however often it was tried again; the outage
  // said once, in the words of the line the operator reads
  EXPECT_EQ(count_of(err, c.failure), 1u) << err;
  EXPECT_EQ(count_of(err,
                     "No working radio: clients are closed at once while quenna tries "
                     "again for up to 10 s.\n"),
            1u)
      << err;
  // verify: no call ever met a closed or missing handle
  for (const std::string& call : radio_calls(s.log())) {
    EXPECT_FALSE(call.ends_with(" = -2")) << call;
    if (call.ends_with(" = -1000")) {
      EXPECT_TRUE(call.rfind("hackrf_open(", 0) == 0 || call.rfind("hackrf_close(", 0) == 0 ||
                  call.rfind("hackrf_start_rx(", 0) == 0)
          << call;
    }
  }
}

const outage_case outage_cases[] = {
    {"ReopenFailsForAWhile", failing("hackrf_open", 2, 7, -5), true,
     "Reopening the radio failed: HackRF not found (-5)\n", true, true},
    {"ReopenNeverWorks", failing("hackrf_open", 2, 60, -5), true,
     "Reopening the radio failed: HackRF not found (-5)\n", true, false},
    // The library frees the handle of a failed close; the device stays
    // claimed, so every open after it fails.
    {"ACloseFailsAndBlocksTheOpens", "hackrf_close:1:-1000", true,
     "hackrf_close() failed: USB error (-1000)\n", true, false},
    {"StartFailsOnce", "hackrf_start_rx:1:-1000", false,
     "hackrf_start_rx() failed: USB error (-1000)\n", false, true},
    {"StartNeverWorks", "hackrf_start_rx:*:-1000", false,
     "hackrf_start_rx() failed: USB error (-1000)\n", true, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, RadioOutage, ::testing::ValuesIn(outage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenna_e2e
