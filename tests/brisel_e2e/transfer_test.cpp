// brisel takes only the bytes a transfer delivered: short transfers leave stale
// bytes behind their valid ones, and empty transfers bring nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;

namespace {

// The virtual radio fills the stale rest of a short transfer with signed 127
// and -128; turned by the quarter rotation they stay 127 or -128.
constexpr int STALE_MAGNITUDE = 127;

// At -s 1.2M every raw output value is one received byte, turned: weak noise
// stays far below the stale bytes, so a single stale byte would show.
TEST(BriselTransfers, NoStaleByteReachesTheRawOutput) {
  struct row {
    const char* lengths;  // input: VRADIO_VALID_LENGTHS of 4000-byte transfers
  };
  const row rows[] = {
      {"4000,0,1000,2,0,3998,0,0,500"},
      {"2,0,0,0,4000"},
      {"3000"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    const std::string capture = t.dir.file("delivered.s8");
    auto result = t.run({"-R", "-s", "1.2M", "-f", "100M", t.out},
                        {{"VRADIO_SOURCE", "scene:noise:level=0.1"},
                         {"VRADIO_BLOCK_BYTES", "4000"},
                         {"VRADIO_VALID_LENGTHS", r.lengths},
                         {"VRADIO_STOP_AFTER", "300"},
                         {"VRADIO_CAPTURE", capture}});
    EXPECT_EQ(result.exit_code, 1) << r.lengths << ": the stream stopped by itself";
    std::vector<int16_t> written = testsupport::read_s16(t.out);
    const size_t delivered = testsupport::read_s8(capture).size();
    ASSERT_GT(written.size(), 0u) << r.lengths;
    // One value per valid byte at most (a block may be replaced before it is
    // taken); stale bytes would add values beyond them.
    EXPECT_LE(written.size(), delivered) << r.lengths;
    int16_t loudest = 0;
    for (int16_t v : written)
      loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(v)));
    EXPECT_LT(loudest, STALE_MAGNITUDE / 2) << r.lengths;
  }
}

// An empty transfer is no block: it is not demodulated, not reported and not
// judged by the squelch, so it can neither mute nor end the run. Loud noise
// keeps every real block above the squelch level.
TEST(BriselTransfers, EmptyTransfersAreNoBlocks) {
  brisel_test_dir t;
  const std::string capture = t.dir.file("delivered.s8");
  auto result = t.run({"-f", "100M", "-l", "20", "-t", "-1", t.out},
                      {{"VRADIO_SOURCE", "scene:noise:level=0.3"},
                       {"VRADIO_BLOCK_BYTES", "4000"},
                       {"VRADIO_VALID_LENGTHS", "4000,0,0,1000,0,3000"},
                       {"VRADIO_STOP_AFTER", "60"},
                       {"VRADIO_CAPTURE", capture}});
  EXPECT_EQ(result.exit_code, 1) << "ended by the stream, not by the squelch";
  // At most one sample per 42 delivered pairs (the accumulator carries over).
  const size_t pairs = testsupport::read_s8(capture).size() / 2;
  EXPECT_LE(testsupport::read_s16(t.out).size(), pairs / DEFAULT_INPUT_OVERSAMPLING);
  std::string err = result.err;
  std::replace(err.begin(), err.end(), '\r', '\n');
  std::istringstream lines(err);
  int blocks = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Read ", 0) != 0) continue;
    ++blocks;
    int bytes = std::stoi(line.substr(5));
    EXPECT_TRUE(bytes == 4000 || bytes == 1000 || bytes == 3000) << line;
  }
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(err.find("Read 0 bytes"), std::string::npos);
}

}  // namespace
