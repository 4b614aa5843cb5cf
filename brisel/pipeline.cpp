#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "channel.h"
#include "demodulators.h"
#include "dsp/iq_bytes.h"

namespace brisel {

std::atomic<int> do_exit{0};
std::atomic<bool> write_failed{false};
std::shared_mutex block_lock;
std::mutex ready_mutex;
std::condition_variable data_ready;

namespace {

// Under block_lock: the slot holds a block that has not been rotated yet. A
// wake-up without it processes nothing, so no block is ever rotated twice.
bool block_pending = false;
// Under block_lock: blocks delivered so far, and the last one that may still
// hold samples of the channel before a hop. The radio was capturing the block
// that follows a retune (and any not yet taken) on the old frequency; judging
// the new channel by it would hop on at once from an active channel.
uint64_t blocks_delivered = 0;
uint64_t stale_through = 0;
// Under block_lock: bytes gathered so far into a slot not yet full (a
// server's blocks only), and until when after a hop arriving bytes are
// dropped (steady-clock ms).
uint32_t gathered = 0;
int64_t settle_until_ms = 0;
// Under block_lock: the demodulation thread took the slot (a gathering
// callback waits for it).
std::condition_variable_any slot_taken;
// Under ready_mutex: a wake-up was signalled and not yet taken.
bool ready_signalled = false;

std::mutex main_mutex;
std::condition_variable main_wake;

constexpr uint32_t GATHER_BYTES = 262144;  // the HackRF's transfer

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void signal_ready() {
  {
    std::lock_guard<std::mutex> lock(ready_mutex);
    ready_signalled = true;
  }
  data_ready.notify_one();
}

// A server's block into the slot, in whole slots of GATHER_BYTES: a full slot
// waits until the demodulation thread took it (or the run ends), so the slots
// are the blocks a local radio delivers and nothing is dropped but what
// arrives while a hop settles.
int gather_block(receiver& r, const radio::iq_block& block) {
  const uint8_t* bytes = block.bytes;
  size_t left = block.length;
  while (left > 0) {
    bool full = false;
    {
      std::unique_lock<std::shared_mutex> lock(block_lock);
      // Bounded waits: do_exit is set without the lock.
      while (block_pending && !do_exit) slot_taken.wait_for(lock, std::chrono::milliseconds(20));
      if (do_exit) return -1;
      if (settle_until_ms != 0 && steady_ms() < settle_until_ms) {
        gathered = 0;  // the old frequency's bytes, and the ones in flight
        return 0;
      }
      settle_until_ms = 0;
      const size_t take = std::min(left, static_cast<size_t>(GATHER_BYTES - gathered));
      if (block.format == radio::sample_format::unsigned8)
        std::memcpy(r.raw_block.data() + gathered, bytes, take);
      else
        dsp::flip_top_bit(r.raw_block.data() + gathered, bytes, take);
      gathered += static_cast<uint32_t>(take);
      bytes += take;
      left -= take;
      if (gathered == GATHER_BYTES) {
        r.raw_length = gathered;
        gathered = 0;
        block_pending = true;
        ++blocks_delivered;
        full = true;
      }
    }
    if (full) signal_ready();
  }
  return 0;
}

void end_run(receiver& r) {
  do_exit = 1;
  if (r.stop_receiving) r.stop_receiving();
  wake_main();
}

// Writes the whole block or reports why not; a short write leaves the output
// unusable, so the run ends.
bool write_block(const channel_state& c, std::FILE* sink) {
  size_t count = static_cast<size_t>(c.audio_length);
  if (std::fwrite(c.audio.data(), sizeof c.audio[0], count, sink) == count &&
      std::fflush(sink) == 0)
    return true;
  std::perror("Failed to write output");
  write_failed = true;
  return false;
}

}  // namespace

void wake_main() {
  // Taking the mutex orders the notification after a waiter's check of do_exit.
  { std::lock_guard<std::mutex> lock(main_mutex); }
  main_wake.notify_all();
}

bool wait_for_exit(int milliseconds) {
  std::unique_lock<std::mutex> lock(main_mutex);
  return main_wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [] { return do_exit.load() != 0; });
}

int on_block(receiver& r, const radio::iq_block& block) {
  if (do_exit) return -1;
  // Only the bytes the USB transfer delivered (the source cuts the stale rest).
  // An empty transfer brings no samples, so no block: nothing downstream moves.
  if (block.length == 0) return 0;
  if (r.gather) return gather_block(r, block);
  {
    std::lock_guard<std::shared_mutex> lock(block_lock);
    // A block beyond the slot's size keeps its first RAW_BLOCK_SIZE bytes; the
    // rest is dropped rather than written past the end.
    const size_t length = std::min(block.length, static_cast<size_t>(RAW_BLOCK_SIZE));
    if (block.format == radio::sample_format::unsigned8)
      std::memcpy(r.raw_block.data(), block.bytes, length);
    else
      dsp::flip_top_bit(r.raw_block.data(), block.bytes, length);
    r.raw_length = static_cast<uint32_t>(length);
    block_pending = true;
    ++blocks_delivered;
    // A block that arrives while a hop settles (-w) is not judged.
    if (settle_until_ms != 0) {
      if (steady_ms() < settle_until_ms)
        stale_through = std::max(stale_through, blocks_delivered);
      else
        settle_until_ms = 0;
    }
  }
  signal_ready();
  return 0;
}

bool wait_for_slot_taken(int milliseconds) {
  std::unique_lock<std::shared_mutex> lock(block_lock);
  return slot_taken.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [] { return !block_pending || do_exit.load() != 0; });
}

void release_demod_thread() {
  {
    std::lock_guard<std::mutex> lock(ready_mutex);
    ready_signalled = true;
  }
  data_ready.notify_all();
}

void demod_thread(receiver* state) {
  receiver& r = *state;
  const receiver_settings& s = r.settings;
  channel_state& c = r.channel;
  const bool raw = s.demodulator == demodulate_raw;
  while (!do_exit) {
    {
      std::unique_lock<std::mutex> lock(ready_mutex);
      data_ready.wait(lock, [] { return ready_signalled || do_exit; });
      ready_signalled = false;
    }
    if (do_exit) break;
    uint32_t received = 0;
    {
      std::lock_guard<std::shared_mutex> lock(block_lock);
      if (!block_pending) continue;
      block_pending = false;
      // A gathering callback may wait for the slot; it takes the lock after us.
      slot_taken.notify_all();
      if (blocks_delivered <= stale_through) continue;  // captured before the hop
      received = r.raw_length;
      rotate_and_decimate(c, s, r.raw_block.data(), r.raw_length);
    }
    bool hop = demodulate_and_squelch(c, s);
    if (!raw) {
      std::fprintf(stderr, "Read %d bytes (%d demod)...\r", static_cast<int>(received),
                   c.audio_length);
      apply_post_filters(c, s);
      // Each change of the stereo decision, told once.
      if (c.broadcast) {
        for (int32_t e = 0; e < c.broadcast->event_count; ++e)
          std::fputs(pilot_message(c.broadcast->events[e]), stderr);
        c.broadcast->event_count = 0;
      }
    }
    if (!write_block(c, r.sink)) {
      end_run(r);
      break;
    }
    if (hop) {
      if (r.hop_to_next_channel) r.hop_to_next_channel();
      std::lock_guard<std::shared_mutex> lock(block_lock);
      if (r.gather) {
        // A server's slot in the making holds the old frequency: it goes, and
        // so does what arrives within the settle time.
        stale_through = blocks_delivered;
        gathered = 0;
      } else {
        stale_through = blocks_delivered + 1;
      }
      if (r.settle_ms > 0) settle_until_ms = steady_ms() + r.settle_ms;
    }
    if (c.stop_requested) end_run(r);
  }
}

}  // namespace brisel
