// The bounded buffer behind the server's output: whole lines or nothing, and
// one count of what was dropped, placed where the lines went missing.
#include "quenna/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenna {
namespace {

// One call on the buffer with its expected outcome. The fields are filled by position, so a take
// has to write an empty line and false before the text it expects.
struct step {
  enum { append, take, close } what;
  std::string line;     // append: the line
  bool kept = false;    // append, verify: queued
  std::string taken{};  // take, verify: what the writer gets
};

struct buffer_case {
  const char* name;
  // In bytes, with the newline of each line counted: "abc\n" fills a buffer of 4.
  size_t capacity;
  std::vector<step> steps;
};

// Queued text comes out first and the count of drops in a take of its own, after which it starts
// again from zero. That summary may be longer than the capacity, as the buffers of 4 and 8 show.
// If a line arrives first, the summary is queued before it and both must fit: 31 bytes would go
// into 40 alone, but not behind the summary, so the count rises from 2 to 3. Closing throws away
// queued lines and pending counts alike.
const buffer_case cases[] = {
    {"lines in order",
     64,
     {{step::append, "a\n", true},
      {step::append, "bb\n", true},
      {step::take, "", false, "a\nbb\n"},
      {step::take, "", false, ""}}},
    {"exactly full",
     4,
     {{step::append, "abc\n", true},
      {step::append, "d\n", false},
      {step::take, "", false, "abc\n"},
      {step::take, "", false, dropped_summary(1)}}},
    {"summary once caught up, even with nothing after",
     8,
     {{step::append, "1234567\n", true},
      {step::append, "x\n", false},
      {step::append, "y\n", false},
      {step::take, "", false, "1234567\n"},
      {step::take, "", false, dropped_summary(2)},
      {step::take, "", false, ""}}},
    {"summary goes before the next line that fits",
     64,
     {{step::append, std::string(60, 'a') + "\n", true},
      {step::append, "lost\n", false},
      {step::take, "", false, std::string(60, 'a') + "\n"},
      {step::append, "next\n", true},
      {step::take, "", false, dropped_summary(1) + "next\n"}}},
    {"a line with no room for the summary before it is dropped too",
     40,
     {{step::append, std::string(38, 'a') + "\n", true},
      {step::append, "b\n", false},
      {step::append, "c\n", false},
      {step::take, "", false, std::string(38, 'a') + "\n"},
      {step::append, std::string(30, 'd') + "\n", false},
      {step::take, "", false, dropped_summary(3)}}},
    {"a line longer than the buffer",
     8,
     {{step::append, "123456789\n", false}, {step::take, "", false, dropped_summary(1)}}},
    {"closed: nothing kept, nothing counted",
     64,
     {{step::append, "a\n", true},
      {step::close, "", false, ""},
      {step::append, "b\n", false},
      {step::take, "", false, ""}}},
    {"closed after drops: no summary",
     2,
     {{step::append, "abc\n", false}, {step::close, "", false, ""}, {step::take, "", false, ""}}},
};

class LogBuffer : public ::testing::TestWithParam<buffer_case> {};

TEST_P(LogBuffer, KeepsWholeLinesAndCountsTheRest) {
  // A new buffer for each case, while the steps within a case build on one another.
  log_buffer b;
  b.capacity = GetParam().capacity;
  int n = 0;
  for (const step& s : GetParam().steps) {
    // The trace gives the index of the step, counted from 0.
    SCOPED_TRACE(n++);
    switch (s.what) {
      case step::append:
        EXPECT_EQ(log_append(b, s.line), s.kept);
        break;
      case step::take:
        EXPECT_EQ(log_take(b), s.taken);
        break;
      case step::close:
        log_close(b);
        break;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "exactly full"
// becomes "exactly_full". Two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Cases, LogBuffer, ::testing::ValuesIn(cases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// The cases above build their expected text with dropped_summary itself and would follow a change
// of its wording; this is where the wording is held.
TEST(LogBuffer, SummaryText) {
  EXPECT_EQ(dropped_summary(12), "[12 lines dropped: output not read]\n");
}

}  // namespace
}  // namespace quenna
