// The bounded buffer behind quenna's output under a fuzzed sequence of lines
// and takes: the buffer never holds more than its capacity, every line comes
// out whole and in order, and every line that did not fit is counted in the
// summaries that come before the next one that did (or at the end).
//
// Input: the capacity (0..4096), then one operation byte after another: append
// a line of the given length, take what is queued, or (rarely) close.
#include "quenna/log_buffer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

using namespace quenna;

namespace {

// Line n: its number, padded with dots to the fuzzed length.
std::string line_for(uint64_t n, size_t length) {
  std::string line = "L" + std::to_string(n);
  if (line.size() + 1 < length) line.append(length - line.size() - 1, '.');
  line += '\n';
  return line;
}

// Follows the lines as they are taken.
struct reader {
  uint64_t next = 0;       // the line number expected next, drops included
  uint64_t announced = 0;  // dropped lines told by a summary not yet accounted for
  std::string partial;

  void take(const std::string& text) {
    partial += text;
    for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
      const std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      unsigned long long count = 0;
      char tail[64] = {};
      if (std::sscanf(line.c_str(), "[%llu lines dropped: output not rea%63[d]]", &count, tail) ==
          2) {
        if (count == 0) __builtin_trap();
        if (line != "[" + std::to_string(count) + " lines dropped: output not read]")
          __builtin_trap();
        announced += count;  // nothing fitted between two summaries
        continue;
      }
      if (line.empty() || line[0] != 'L') __builtin_trap();  // torn or foreign
      const uint64_t n = std::stoull(line.substr(1, line.find('.') - 1));
      // The lines skipped since the last one are exactly those announced.
      if (n != next + announced) __builtin_trap();
      next = n + 1;
      announced = 0;
    }
    if (!partial.empty()) __builtin_trap();  // a take hands over whole lines
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  log_buffer b;
  b.capacity = input.ConsumeIntegralInRange<size_t>(0, 4096);
  reader r;
  uint64_t appended = 0;
  while (input.remaining_bytes() > 0) {
    const uint8_t op = input.ConsumeIntegral<uint8_t>();
    if (op < 200) {
      const size_t length = input.ConsumeIntegralInRange<size_t>(1, 600);
      log_append(b, line_for(appended++, length));
      if (b.text.size() > b.capacity) __builtin_trap();
    } else if (op < 254) {
      r.take(log_take(b));
    } else {
      log_close(b);
      if (!b.text.empty() || log_append(b, "late\n") || !log_take(b).empty()) __builtin_trap();
      return 0;  // nobody reads any more: nothing left to account for
    }
  }
  // The writer catches up: what is queued, then the count of the last drops.
  r.take(log_take(b));
  r.take(log_take(b));
  if (r.next + r.announced != appended) __builtin_trap();
  return 0;
}
