// brisel's command line, and then the pipeline over a few receive blocks for
// every command line that is accepted.
//
// Input: the arguments after the program's name, one per line, up to the first
// NUL byte (no NUL: all of it is the command line and the blocks are silent).
// After the NUL: two bytes of block length (little-endian), one byte whose
// low two bits are the block count less one, and whose top bit counts the
// length in units of 16 bytes instead, for a single block of up to one whole
// receive block of 1 MiB (at most 256 KiB of blocks otherwise, so that most
// runs stay quick); then the bytes that fill each block, repeated as often as
// the length needs.
#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_filters.h"
#include "broadcast.h"
#include "receiver_state.h"
#include "settings.h"
#include "stages.h"
#include "tuning.h"

using namespace brisel;

namespace {

// The record is about 7 MB; one for the whole process, as in the program.
receiver_state state;

std::FILE* discard() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

// A length the pipeline reported that lies outside its buffer would be read
// past its end by the write that follows.
void check_lengths(const receiver_state& s) {
  if (s.baseband_length < 0 || s.baseband_length > BASEBAND_SIZE) __builtin_trap();
  if (s.audio_length < 0 || s.audio_length > AUDIO_SIZE) __builtin_trap();
}

void run_blocks(receiver_state& s, const radio_settings& radio, const uint8_t* data, size_t size) {
  uint32_t length = 4096;
  int blocks = 1;
  if (size >= 3) {
    length = static_cast<uint32_t>(data[0] | data[1] << 8);
    blocks = 1 + (data[2] & 3);
    if (data[2] & 0x80) {
      length = (length + 1) * 16;
      blocks = 1;
    }
    data += 3;
    size -= 3;
  }
  std::vector<uint8_t> block(length, 0);
  if (size > 0) {
    for (uint32_t i = 0; i < length; ++i) block[i] = data[i % size];
  }

  // A receiver whose filters cannot be built for these rates ends the run
  // with a message.
  if (!prepare_tuning(s, radio)) return;
  tuning_plan plan = plan_channel(s, 0);
  build_fir_weights(s);
  const std::string report =
      tuning_report(s, plan, reported_buffer_bytes_for(s.output_oversampling), false);
  if (report.empty()) __builtin_trap();

  const bool raw = s.demodulator == demodulate_raw;
  for (int b = 0; b < blocks && !s.stop_requested; ++b) {
    // The radio's signed bytes, as the receive callback stores them.
    copy_block_unsigned(s.raw_block, block.data(), length);
    s.raw_length = length;
    rotate_and_decimate(s);
    check_lengths(s);
    const bool hop = demodulate_and_squelch(s);
    check_lengths(s);
    if (!raw) apply_post_filters(s);
    check_lengths(s);
    if (s.broadcast.event_count < 0 || s.broadcast.event_count > BROADCAST_MAX_EVENTS)
      __builtin_trap();
    s.broadcast.event_count = 0;  // the pipeline tells each change once
    if (hop) {
      plan = plan_channel(s, (s.channel_index + 1) % s.channel_count);
      s.quiet_blocks = s.squelch_delay < INT32_MAX ? s.squelch_delay + 1 : INT32_MAX;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* nul = std::find(data, end, uint8_t{0});

  // The arguments, each a separate NUL-terminated string as the system hands
  // them to main.
  std::vector<std::string> words = {"brisel"};
  for (const uint8_t* p = data; p < nul;) {
    const uint8_t* line_end = std::find(p, nul, uint8_t{'\n'});
    words.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(line_end - p));
    p = line_end == nul ? nul : line_end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  reset_receiver_state(state);
  deemphasis_level = 0;
  radio_settings radio;
  optind = 0;  // a fresh scan of a new argument vector
  opterr = 0;  // getopt's own complaints would only flood the fuzzer's output
  const parse_result parsed =
      parse_command_line(state, radio, static_cast<int>(words.size()), argv.data(), discard());
  if (parsed.status == parse_status::error && parsed.message.empty()) __builtin_trap();
  if (parsed.status != parse_status::run) return 0;
  // Every channel of a run is one the radio tunes: the reader never lets a
  // text through as 0 or as what atof made of its start.
  for (int32_t i = 0; i < state.channel_count; ++i)
    if (!in_radio_range(state.channels[i])) __builtin_trap();

  const uint8_t* blocks = nul == end ? end : nul + 1;
  run_blocks(state, radio, blocks, static_cast<size_t>(end - blocks));
  return 0;
}
