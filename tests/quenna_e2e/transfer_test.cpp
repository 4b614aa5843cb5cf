// Only the bytes a transfer says it carries reach the client: a short transfer
// leaves stale bytes (the virtual radio's marker pair 0x7F, 0x80) behind its
// valid ones, and an empty one carries nothing at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

struct lengths_case {
  const char* name;
  const char* block_bytes;
  const char* valid_lengths;
};

const lengths_case cases[] = {
    //  name            input: block  valid_length of each transfer in turn
    {"FullEmptyShortTiny", "4000", "4000,0,1000,2"},
    {"FirstEmpty", "16384", "0,16384"},
    {"MostlyEmpty", "8192", "4096,0,0,0,0,0,0"},
    {"OddSizes", "16384", "16382,6,9000,0,14"},
};

class ShortTransfers : public ::testing::TestWithParam<lengths_case> {};

TEST_P(ShortTransfers, ReachTheClientWithoutTheirStaleRest) {
  const lengths_case& c = GetParam();
  server s({{"VRADIO_SOURCE", "scene:noise:level=0.4;carrier:freq=100.2M,level=0.3"},
            {"VRADIO_BLOCK_BYTES", c.block_bytes},
            {"VRADIO_VALID_LENGTHS", c.valid_lengths},
            {"VRADIO_SPEED", "8"},
            {"VRADIO_CAPTURE", ""}});
  client cl;
  ASSERT_TRUE(cl.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(cl.read_exact(12, patience(10s)).size(), 12u);
  const size_t wanted = 200000;
  const std::vector<uint8_t> samples = cl.read_exact(wanted, patience(30s));
  ASSERT_EQ(samples.size(), wanted);
  cl.close_now();
  // verify: exactly the valid bytes the radio delivered, end to end and in
  // order (the capture holds only those), each with its top bit flipped.
  ASSERT_TRUE(wait_until([&] { return read_file(s.capture_path).size() >= wanted; }, 10s));
  const std::string delivered = read_file(s.capture_path);
  size_t mismatches = 0, first = wanted;
  for (size_t i = 0; i < wanted; ++i) {
    if (samples[i] != (static_cast<uint8_t>(delivered[i]) ^ 0x80)) {
      ++mismatches;
      first = std::min(first, i);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at " << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortTransfers, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortTransfers, NoMarkerByteReachesAClientOfSilence) {
  // Silence is 0x80 to the client; the marker would arrive as 0xFF and 0x00.
  server s({{"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_VALID_LENGTHS", "16384,0,6000,2,0"},
            {"VRADIO_SPEED", "8"}});
  client cl;
  ASSERT_TRUE(cl.connect_to(s.port, patience(20s))) << s.err();
  ASSERT_EQ(cl.read_exact(12, patience(10s)).size(), 12u);
  const std::vector<uint8_t> samples = cl.read_exact(500000, patience(30s));
  ASSERT_EQ(samples.size(), 500000u);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0x80), 500000);
}

TEST(ShortTransfers, AnEmptyTransferMakesNoChunkAndNoDepthMessage) {
  // input: 40 transfers of 1 MiB buffers of which one in four carries bytes,
  // to a client that reads nothing; then the radio falls silent.
  server s({{"VRADIO_BLOCK_BYTES", "1048576"},
            {"VRADIO_VALID_LENGTHS", "1048576,0,0,0"},
            {"VRADIO_STOP_AFTER", "40"},
            {"VRADIO_SPEED", "max"}});
  client cl;
  ASSERT_TRUE(cl.connect_to(s.port, patience(20s))) << s.err();
  cl.set_receive_buffer(4096);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& line : s.log())
          if (line.rfind("# stream ended", 0) == 0) return true;
        return false;
      },
      patience(30s)));
  // Its last depth message comes before the end of the connection.
  cl.reset_now();
  ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s))) << s.out();
  // verify: the queue only ever held the 10 full transfers, so no depth
  // beyond 9 (the links behind the head) was ever reported.
  const std::string out = s.out();
  int deepest = 0;
  for (size_t at = out.find("ll+, now "); at != std::string::npos;
       at = out.find("ll+, now ", at + 1))
    deepest = std::max(deepest, std::stoi(out.substr(at + 9)));
  EXPECT_LE(deepest, 9) << out;
}

}  // namespace
}  // namespace quenna_e2e
