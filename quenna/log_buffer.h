// The bounded text buffer behind each of the server's two output streams.
// Pure data handling: the caller holds the stream's lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenna {

struct log_buffer {
  std::string text;      // whole lines waiting for the writer, in order
  size_t capacity = 0;   // bytes; a line that does not fit is dropped
  uint64_t dropped = 0;  // lines refused since the last summary
  bool closed = false;   // the stream's reader has gone: nothing more is kept
};

// "[12 lines dropped: output not read]\n"; one fixed form, so that a script can
// look for it whatever the count.
std::string dropped_summary(uint64_t lines);

// Queues one whole line (or several, ending in '\n') unless the buffer lacks
// room for it and for the summary of the lines dropped before it, which then
// goes in first. Returns false when the text was dropped (counted) or the stream
// is closed (not counted: nobody will read the summary).
bool log_append(log_buffer& b, std::string_view line);

// Everything queued, leaving the buffer empty. When nothing is queued but
// lines were dropped, the writer has caught up: the summary instead.
std::string log_take(log_buffer& b);

// The reader has gone; what is queued is discarded and later lines are refused.
void log_close(log_buffer& b);

}  // namespace quenna
