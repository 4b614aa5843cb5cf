// The guard for closed standard descriptors, in a child started with some of
// them closed.
#include "common/standard_descriptors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

using common_test::child_process;
using common_test::start_child;

TEST(StandardDescriptors, NullHoldsTheClosedOnesAndTheRestStay) {
  struct row {
    std::vector<int> closed;  // input: closed in the child
    std::string report;       // verify: which, what 0..2 are, the next descriptor
  };
  const row rows[] = {
      {{}, "closed 000 other-r other-w other-w next 4"},
      {{0}, "closed 100 null-r other-w other-w next 4"},
      {{1}, "closed 010 other-r null-w other-w next 4"},
      {{2}, "closed 001 other-r other-w null-w next 4"},
      {{1, 2}, "closed 011 other-r null-w null-w next 4"},
      {{0, 1, 2}, "closed 111 null-r null-w null-w next 4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.report);
    child_process child;
    ASSERT_TRUE(start_child(child, {"descriptors"}, true, r.closed));
    EXPECT_EQ(child.read_line(), r.report);
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

}  // namespace
