// The byte conversion between the radio's signed bytes and unsigned ones, and
// the quarter-turn rotation.
#include "dsp/iq_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stage_fixture.h"

using namespace dsp;
using dsp_test::centred_bytes;

TEST(FlipTopBit, FlipsTheTopBitOfEveryByte) {
  struct Case {
    uint8_t radio;  // signed byte as delivered
    uint8_t expected;
  };
  const Case cases[] = {
      // input: signed    verify: signed + 128
      {0x80 /* -128 */, 0},
      {0xFF /* -1 */, 127},
      {0x00, 128},
      {0x7F /* 127 */, 255},
  };
  for (const Case& c : cases) {
    uint8_t out = 0x55;
    flip_top_bit(&out, &c.radio, 1);
    EXPECT_EQ(out, c.expected) << "radio byte " << int(c.radio);
  }
  // A length that is not a multiple of the internal chunk, and nothing written
  // beyond it.
  std::vector<uint8_t> src(203);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> dst(210, 0xAA);
  flip_top_bit(dst.data(), src.data(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    ASSERT_EQ(dst[i], static_cast<uint8_t>(static_cast<int8_t>(src[i]) + 128)) << i;
  }
  for (size_t i = src.size(); i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xAA) << i;
}

TEST(FlipTopBit, LargeBlocksAreFlippedWholeAtAnyAlignment) {
  // Large blocks, kept in the cache or written past it: every alignment of the
  // destination and lengths that end inside a 64- or 16-byte group.
  const size_t lengths[] = {65536, 65537, 65536 + 63, 100003, 262144};
  const size_t offsets[] = {0, 1, 7, 8, 15};
  std::vector<uint8_t> in(262144 + 16), out(262144 + 32);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  for (size_t length : lengths) {
    for (size_t offset : offsets) {
      for (cache_use use : {cache_use::keep, cache_use::bypass}) {
        SCOPED_TRACE(testing::Message() << length << " bytes at offset " << offset
                                        << (use == cache_use::bypass ? " past the cache" : ""));
        std::fill(out.begin(), out.end(), 0x5A);
        flip_top_bit(out.data() + offset, in.data() + 3, length, use);
        size_t wrong = 0;
        for (size_t i = 0; i < length; ++i) wrong += out[offset + i] != (in[3 + i] ^ 0x80);
        EXPECT_EQ(wrong, 0u);
        // verify: nothing written outside the block
        for (size_t i = 0; i < offset; ++i) ASSERT_EQ(out[i], 0x5A);
        for (size_t i = offset + length; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A);
      }
    }
  }
}

TEST(RotateQuarter, ConstantGivesTheFourQuarterTurns) {
  // Centred (I, Q) = (10, 3) multiplied by 1, j, -1, -j, where the negation
  // is the byte complement (v becomes -v - 1).
  std::vector<int> values;
  for (int k = 0; k < 12; ++k) values.insert(values.end(), {10, 3});
  std::vector<uint8_t> bytes = centred_bytes(values);
  rotate_quarter(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const int expected[4][2] = {{10, 3}, {-4, 10}, {-11, -4}, {3, -11}};
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(bytes[2 * k] - 128, expected[k % 4][0]) << "pair " << k;
    EXPECT_EQ(bytes[2 * k + 1] - 128, expected[k % 4][1]) << "pair " << k;
  }
}

TEST(RotateQuarter, PartialLastGroupIsRotatedWhole) {
  // 10 bytes = 5 pairs: the second group of 4 pairs is rotated whole, its
  // bytes beyond the length included.
  std::vector<int> values;
  for (int k = 0; k < 8; ++k) values.insert(values.end(), {10, 3});
  std::vector<uint8_t> bytes = centred_bytes(values);
  rotate_quarter(bytes.data(), 10);
  EXPECT_EQ(bytes[8] - 128, 10);   // pair 4 = pair 0 of its group
  EXPECT_EQ(bytes[10] - 128, -4);  // pair 5, beyond the length, rotated too
  EXPECT_EQ(bytes[15] - 128, -11);
}
