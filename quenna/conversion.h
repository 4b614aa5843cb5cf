// The rate conversion in force, between the threads that set the radio's rate
// (start-up, the command reader, a reset) and the radio library's thread,
// which converts every block it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sample_queue.h"

namespace quenna {

// -N switches conversion off for the whole run.
void set_conversion_enabled(bool on);
bool conversion_enabled();

// The radio now captures at radio_rate, to be decimated by factor: if either
// changed, the next block received and all after it are decimated by it, from
// a fresh filter. Setting the rate in force again changes nothing, so a client
// that repeats its rate sees no gap in its stream.
void use_rate(uint32_t radio_rate, int factor);
// A new stream: the filter starts afresh at the factor in force, so nothing of
// an earlier connection reaches the next one.
void restart_conversion();

// On the radio library's thread only: fills the chunk with what a received
// block becomes in the clients' format; false when the block completes no
// output sample.
bool convert_into_chunk(sample_chunk& chunk, const uint8_t* buffer, size_t length);

}  // namespace quenna
