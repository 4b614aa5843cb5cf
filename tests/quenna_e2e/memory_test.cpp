// The memory one client can make the server hold: never more than the cap of
// 503 chunks, whatever the sender has taken, and given back when it leaves.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

#if !defined(__SANITIZE_THREAD__)
// TSan keeps shadow state for every thread that ever ran and for every byte
// written, so there resident memory says nothing about the server; the plain
// and ASan builds judge it.

// 503 chunks of the radio's 256 KiB transfers.
constexpr long CAP_KIB = 503 * 256;

TEST(Memory, AClientThatReadsNothingHoldsNoMoreThanTheCapAndGivesItBackWhenItLeaves) {
  server s({{"VRADIO_SPEED", "max"}});  // 256 KiB transfers, as fast as they are taken
  const long idle_kib = s.status_field("VmRSS");
#if defined(__SANITIZE_ADDRESS__)
  const long slack_kib = 40 * 1024;  // ASan's shadow of the chunks and its own pools
#else
  const long slack_kib = 12 * 1024;
#endif
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    client c;
    ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
    c.set_receive_buffer(4096);
    // input: a client that reads nothing while the radio delivers several
    // times the cap
    const size_t from = s.out().size();
    ASSERT_TRUE(s.wait_queue_full(from, patience(60s))) << s.out();
    // verify: queue, sender's batch and pool together stay within the cap
    const long full_kib = s.status_field("VmRSS");
    EXPECT_LT(full_kib - idle_kib, CAP_KIB + slack_kib) << "idle " << idle_kib << " KiB";
    c.close_now();
    ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s), round)) << s.out();
    ASSERT_TRUE(s.wait_out("listening...\n", patience(10s), round + 1));
    // verify: what the client made the server hold is given back (within 20 MB)
    const long after_kib = s.status_field("VmRSS");
    EXPECT_LT(after_kib - idle_kib, 20 * 1000 * 1000 / 1024)
        << "idle " << idle_kib << " KiB, full " << full_kib << " KiB";
  }
  // Two such clients in a row never had more than one cap between them.
  EXPECT_LT(s.status_field("VmHWM") - idle_kib, CAP_KIB + slack_kib);
}

#endif

}  // namespace
}  // namespace quenna_e2e
