#include "log_buffer.h"

#include <utility>

namespace quenna {

std::string dropped_summary(uint64_t lines) {
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap
  // for a literal + std::string chain, which -Werror turns into a failed build.
  std::string text = "[";
  text += std::to_string(lines);
  text += " lines dropped: output not read]\n";
  return text;
}

bool log_append(log_buffer& b, std::string_view line) {
  if (b.closed || line.empty()) return false;
  const std::string summary = b.dropped ? dropped_summary(b.dropped) : std::string();
  if (b.text.size() + summary.size() + line.size() > b.capacity) {
    ++b.dropped;
    return false;
  }
  b.text += summary;
  b.text += line;
  b.dropped = 0;
  return true;
}

std::string log_take(log_buffer& b) {
  if (b.text.empty() && b.dropped && !b.closed) {
    b.text = dropped_summary(b.dropped);
    b.dropped = 0;
  }
  return std::exchange(b.text, std::string());
}

void log_close(log_buffer& b) {
  b.closed = true;
  b.text.clear();
  b.text.shrink_to_fit();
  b.dropped = 0;
}

}  // namespace quenna
