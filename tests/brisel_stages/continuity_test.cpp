// Every stage that keeps state from block to block gives the same output
// whether the input arrives in one block or split at awkward points: a lost or
// doubled carry shows up at the split.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio_filters.h"
#include "fm.h"
#include "stages.h"
#include "state_fixture.h"

using namespace brisel;
using brisel_test::make_state;

namespace {

using values = std::vector<int32_t>;

struct stateful_stage {
  std::string name;
  size_t unit;  // input values per element (2 for pairs)
  std::function<void(receiver_state&)> setup;
  // Processes count elements of input and returns the block's output.
  std::function<values(receiver_state&, const int32_t* in, size_t count)> feed;
};

values decimated(receiver_state& s, const int32_t* in, size_t count) {
  std::vector<uint8_t> bytes(2 * count);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(in[k]);
  if (s.use_fir) {
    decimate_fir(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else {
    decimate_box(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  return brisel_test::baseband_of(s);
}

values demodulated(receiver_state& s, const int32_t* in, size_t count) {
  for (size_t k = 0; k < 2 * count; ++k) s.baseband[k] = in[k];
  s.baseband_length = static_cast<int32_t>(2 * count);
  demodulate_fm(s);
  const std::vector<int16_t> audio = brisel_test::audio_of(s);
  return values(audio.begin(), audio.end());
}

values filtered(receiver_state& s, const int32_t* in, size_t count,
                void (*filter)(receiver_state&)) {
  for (size_t k = 0; k < count; ++k) s.audio[k] = static_cast<int16_t>(in[k]);
  s.audio_length = static_cast<int32_t>(count);
  filter(s);
  const std::vector<int16_t> audio = brisel_test::audio_of(s);
  return values(audio.begin(), audio.end());
}

std::function<void(receiver_state&)> decimator(int32_t n, bool fir) {
  return [n, fir](receiver_state& s) {
    s.input_oversampling = n;
    s.use_fir = fir;
    build_fir_weights(s);
  };
}

std::function<void(receiver_state&)> reducer(uint32_t sample_rate, int32_t oversampling,
                                             int32_t output_rate) {
  return [=](receiver_state& s) {
    s.sample_rate = sample_rate;
    s.output_oversampling = oversampling;
    s.output_rate = output_rate;
  };
}

values run_split(const stateful_stage& stage, const values& input, std::vector<size_t> splits) {
  auto s = make_state();
  deemphasis_level = 0;
  stage.setup(*s);
  const size_t elements = input.size() / stage.unit;
  splits.push_back(elements);
  values out;
  size_t begin = 0;
  for (size_t end : splits) {
    const values block = stage.feed(*s, input.data() + begin * stage.unit, end - begin);
    out.insert(out.end(), block.begin(), block.end());
    begin = end;
  }
  deemphasis_level = 0;
  return out;
}

}  // namespace

TEST(Continuity, SplitBlocksGiveTheSameOutput) {
  const size_t elements = 4001;
  const std::vector<uint8_t> noise = brisel_test::noise_bytes(2 * elements, 5);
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

  auto reduce = [](receiver_state& s, const int32_t* in, size_t n) {
    return filtered(s, in, n, reduce_rate);
  };
  auto deemphasise = [](receiver_state& s, const int32_t* in, size_t n) {
    return filtered(s, in, n, apply_deemphasis);
  };
  const stateful_stage stages[] = {
      {"box 42", 2, decimator(42, false), decimated},
      {"box 2", 2, decimator(2, false), decimated},
      {"box 1", 2, decimator(1, false), decimated},
      {"fir 42", 2, decimator(42, true), decimated},
      {"fir 11", 2, decimator(11, true), decimated},
      {"fm std", 2, [](receiver_state& s) { s.atan_math = ATAN_STD; }, demodulated},
      {"reduce 170k to 32k", 1, reducer(680000, 4, 32000), reduce},
      {"reduce 3 to 2", 1, reducer(3, 1, 2), reduce},
      {"de-emphasis", 1, [](receiver_state& s) { s.deemphasis_divisor = 3; }, deemphasise},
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
