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

#include "channel.h"
#include "demodulators.h"
#include "dsp/iq_bytes.h"
#include "receiver.h"
#include "settings.h"
#include "tuning.h"

using namespace brisel;

namespace {

// One run for the whole process, as in the program.
receiver run;

std::FILE* discard() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

// A length the pipeline reported that lies outside its buffer would be read
// past its end by the write that follows.
void check_lengths(const channel_state& c) {
  if (c.baseband_length < 0 || static_cast<size_t>(c.baseband_length) > c.baseband.size())
    __builtin_trap();
  if (c.audio_length < 0 || static_cast<size_t>(c.audio_length) > c.audio.size()) __builtin_trap();
}

void run_blocks(receiver& r, const radio_settings& radio, const uint8_t* data, size_t size) {
  receiver_settings& s = r.settings;
  channel_state& c = r.channel;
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
  prepare_tuning(s, radio);
  tuning_plan plan = plan_channel(s, 0);
  if (set_up_receiver(r) != setup_status::ok) return;
  const std::string report =
      tuning_report(s, plan, reported_buffer_bytes_for(s.output_oversampling), false);
  if (report.empty()) __builtin_trap();

  const bool raw = s.demodulator == demodulate_raw;
  const uint32_t slot = static_cast<uint32_t>(r.raw_block.size());
  for (int b = 0; b < blocks && !c.stop_requested; ++b) {
    // The radio's signed bytes, as the receive callback stores them.
    const uint32_t stored = std::min(length, slot);
    dsp::flip_top_bit(r.raw_block.data(), block.data(), stored);
    rotate_and_decimate(c, s, r.raw_block.data(), stored);
    check_lengths(c);
    const bool hop = demodulate_and_squelch(c, s);
    check_lengths(c);
    if (!raw) apply_post_filters(c, s);
    check_lengths(c);
    if (c.broadcast) {
      if (c.broadcast->event_count < 0 || c.broadcast->event_count > dsp::BROADCAST_MAX_EVENTS)
        __builtin_trap();
      c.broadcast->event_count = 0;  // the pipeline tells each change once
    }
    if (hop) {
      plan = plan_channel(s, (s.channel_index + 1) % s.channel_count);
      c.quiet_blocks = s.squelch_delay < INT32_MAX ? s.squelch_delay + 1 : INT32_MAX;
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

  reset_receiver_state(run.settings);
  radio_settings radio;
  optind = 0;  // a fresh scan of a new argument vector
  opterr = 0;  // getopt's own complaints would only flood the fuzzer's output
  const parse_result parsed = parse_command_line(
      run.settings, radio, static_cast<int>(words.size()), argv.data(), discard());
  if (parsed.status == parse_status::error && parsed.message.empty()) __builtin_trap();
  if (parsed.status != parse_status::run) return 0;
  // Every channel of a run is one the radio tunes: the reader never lets a
  // text through as 0 or as what atof made of its start.
  for (int32_t i = 0; i < run.settings.channel_count; ++i)
    if (!in_radio_range(run.settings.channels[i])) __builtin_trap();

  const uint8_t* blocks = nul == end ? end : nul + 1;
  run_blocks(run, radio, blocks, static_cast<size_t>(end - blocks));
  return 0;
}
