// Every stage that keeps state from block to block gives the same output
// whether the input arrives in one block or split at awkward points: a lost or
// doubled carry shows up at the split.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/audio_filters.h"
#include "dsp/fm_discriminator.h"
#include "dsp/sum_decimator.h"
#include "stage_fixture.h"

using namespace dsp;

namespace {

using values = std::vector<int32_t>;
// Processes count elements of input and returns the block's output; the
// stage's record lives in the closure.
using feed_fn = std::function<values(const int32_t* in, size_t count)>;

struct stateful_stage {
  std::string name;
  size_t unit;  // input values per element (2 for pairs)
  // A freshly designed stage.
  std::function<feed_fn()> make;
};

std::function<feed_fn()> decimator(int32_t n, bool fir) {
  return [n, fir]() -> feed_fn {
    auto d = std::make_shared<sum_decimator>();
    design_sum_decimator(*d, n, fir);
    return [d](const int32_t* in, size_t count) {
      std::vector<uint8_t> bytes(2 * count);
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(in[k]);
      values out(2 * static_cast<size_t>(
                         sum_decimator_capacity(d->factor, static_cast<uint32_t>(bytes.size()))));
      out.resize(static_cast<size_t>(
          run_sum_decimator(*d, bytes.data(), static_cast<uint32_t>(bytes.size()), out.data())));
      return out;
    };
  };
}

feed_fn discriminator() {
  auto d = std::make_shared<fm_discriminator>();
  design_fm_discriminator(*d, ANGLE_STD, nullptr);
  return [d](const int32_t* in, size_t count) {
    std::vector<int16_t> audio(count + 1);
    audio.resize(static_cast<size_t>(
        run_fm_discriminator(*d, in, static_cast<int32_t>(2 * count), audio.data())));
    return values(audio.begin(), audio.end());
  };
}

// An in-place filter of 16-bit audio that returns the samples left.
feed_fn audio_filter(std::function<int32_t(int16_t*, int32_t)> filter) {
  return [filter](const int32_t* in, size_t count) {
    std::vector<int16_t> audio(in, in + count);
    audio.resize(static_cast<size_t>(filter(audio.data(), static_cast<int32_t>(count))));
    return values(audio.begin(), audio.end());
  };
}

std::function<feed_fn()> reducer(int32_t slow, int32_t fast) {
  return [slow, fast]() {
    auto r = std::make_shared<rate_reducer>();
    design_rate_reducer(*r, slow, fast);
    return audio_filter([r](int16_t* a, int32_t n) { return run_rate_reducer(*r, a, n); });
  };
}

feed_fn deemphasis(int32_t divisor) {
  auto f = std::make_shared<step_deemphasis>();
  design_step_deemphasis(*f, divisor);
  return audio_filter([f](int16_t* a, int32_t n) {
    run_step_deemphasis(*f, a, n);
    return n;
  });
}

values run_split(const stateful_stage& stage, const values& input, std::vector<size_t> splits) {
  feed_fn feed = stage.make();
  const size_t elements = input.size() / stage.unit;
  splits.push_back(elements);
  values out;
  size_t begin = 0;
  for (size_t end : splits) {
    const values block = feed(input.data() + begin * stage.unit, end - begin);
    out.insert(out.end(), block.begin(), block.end());
    begin = end;
  }
  return out;
}

}  // namespace

TEST(Continuity, SplitBlocksGiveTheSameOutput) {
  const size_t elements = 4001;
  const std::vector<uint8_t> noise = dsp_test::noise_bytes(2 * elements, 5);
  // Bytes for the decimators; a slow FM-like walk for the discriminator;
  // loud audio (it reaches the clipping of the reducer) for the filters.
  values bytes(noise.begin(), noise.end());
  values pairs;
  for (size_t k = 0; k < elements; ++k) {
    pairs.push_back(static_cast<int32_t>(noise[2 * k]) * 40 - 5000);
    pairs.push_back(static_cast<int32_t>(noise[2 * k + 1]) * 40 - 5000);
  }
  values samples;
  for (size_t k = 0; k < elements; ++k) samples.push_back((noise[k] - 128) * 256 + noise[k + 1]);

  const stateful_stage stages[] = {
      {"box 42", 2, decimator(42, false)},
      {"box 2", 2, decimator(2, false)},
      {"box 1", 2, decimator(1, false)},
      {"fir 42", 2, decimator(42, true)},
      {"fir 11", 2, decimator(11, true)},
      {"fm std", 2, discriminator},
      {"reduce 170k to 32k", 1, reducer(170000, 32000)},
      {"reduce 3 to 2", 1, reducer(3, 2)},
      {"de-emphasis", 1, [] { return deemphasis(3); }},
  };
  const std::vector<std::vector<size_t>> splits = {
      {1},                             // one element, then the rest
      {7},                             // odd
      {elements - 1},                  // all but one
      {1, 2, 43, 44, 85, 1000, 1001},  // many, around the 42 boundary
      {0, 0, 500},                     // empty blocks in between
  };
  for (const stateful_stage& stage : stages) {
    const values& input =
        stage.unit == 2 ? (stage.name.rfind("fm", 0) == 0 ? pairs : bytes) : samples;
    const values whole = run_split(stage, input, {});
    ASSERT_FALSE(whole.empty()) << stage.name;
    for (const auto& split : splits) {
      EXPECT_EQ(run_split(stage, input, split), whole)
          << stage.name << ", first split at " << split.front();
    }
  }
}
