#include "parallel_run.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "demodulators.h"
#include "pipeline.h"
#include "tuning.h"

namespace brisel {

namespace {

using steady = std::chrono::steady_clock;

// 64 transfers of 256 KiB: 420 ms at 20 MS/s for the bank to catch up after a
// pause (or while the pool grows) before a local radio's blocks are lost.
constexpr size_t SLOTS = 64;
// Spectrum blocks between two looks at the load of the pool (24 ms at 20 MS/s).
constexpr int SIZING_BLOCKS = 16;
// Channels one thread is first given: the airband's AM channels cost about
// 0.15 % of a core each, so 256 of them fill half of one.
constexpr size_t CHANNELS_PER_THREAD = 256;
// Channels a thread claims at once: few enough to share the work evenly,
// enough that claiming costs nothing beside them.
constexpr size_t CLAIM = 4;
constexpr int STREAM_CHECK_MS = 100;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
      .count();
}

int64_t now_ms() {
  return now_ns() / 1000000;
}

struct slot {
  std::vector<uint8_t> bytes;
  size_t length = 0;
  radio::sample_format format = radio::sample_format::signed8;
};

// What the radio's callback, the bank's thread and the pool share.
struct shared_state {
  parallel_run& p;
  std::mutex slot_lock;
  std::condition_variable slot_ready, slot_free;
  std::vector<slot> slots = std::vector<slot>(SLOTS);
  size_t head = 0, count = 0;
  bool input_over = false;  // under slot_lock: the source stopped; drain the ring
  // End now: set under the lock of each wait it must end, read by all.
  std::atomic<bool> stopping{false};

  std::mutex pool_lock;
  std::condition_variable pool_wake, pool_done;
  const dsp::spectrum_block* job = nullptr;
  uint64_t generation = 0;
  std::atomic<size_t> next{0};
  size_t remaining = 0;  // channels of the job not finished, under pool_lock
  std::vector<std::thread> workers;
  size_t max_workers = 1;
  std::atomic<int64_t> busy_ns{0};

  std::mutex report_lock;
  hop_report squelch;
  std::function<void()> stop_receiving;

  explicit shared_state(parallel_run& run) : p(run) {}
};

void take_part(shared_state& s, const dsp::spectrum_block* block) {
  const size_t total = s.p.channels.size();
  for (;;) {
    const size_t first = s.next.fetch_add(CLAIM);
    if (first >= total) return;
    const size_t last = std::min(total, first + CLAIM);
    const int64_t began = now_ns();
    for (size_t i = first; i < last; ++i) run_parallel_channel(s.p.channels[i], s.p.chain, *block);
    s.busy_ns += now_ns() - began;
    std::lock_guard lock(s.pool_lock);
    s.remaining -= last - first;
    if (s.remaining == 0) s.pool_done.notify_all();
  }
}

void worker_loop(shared_state& s) {
  uint64_t seen = 0;
  for (;;) {
    const dsp::spectrum_block* block = nullptr;
    {
      std::unique_lock lock(s.pool_lock);
      s.pool_wake.wait(lock, [&] { return s.stopping || (s.job && s.generation != seen); });
      if (s.stopping) return;
      seen = s.generation;
      block = s.job;
    }
    take_part(s, block);
  }
}

// The channels' work on block: the pool and this thread together.
void run_block(shared_state& s, const dsp::spectrum_block& block) {
  {
    std::lock_guard lock(s.pool_lock);
    s.job = &block;
    s.remaining = s.p.channels.size();
    s.next = 0;
    ++s.generation;
  }
  s.pool_wake.notify_all();
  take_part(s, &block);
  std::unique_lock lock(s.pool_lock);
  s.pool_done.wait(lock, [&] { return s.remaining == 0; });
  s.job = nullptr;
}

// More threads while the channels take more than half of the time their
// blocks last, up to max_workers (the pool and the bank's thread together
// stay within the machine's cores).
void size_pool(shared_state& s, int& blocks) {
  if (++blocks < SIZING_BLOCKS) return;
  const double period_ns = 1e9 * SIZING_BLOCKS * static_cast<double>(s.p.layout.advance) /
                           static_cast<double>(s.p.layout.capture_rate);
  const double busy = static_cast<double>(s.busy_ns.exchange(0));
  blocks = 0;
  // As many as keep each thread at most half busy, at once: the ring lasts
  // less than half a second.
  const size_t wanted = static_cast<size_t>(busy / (0.5 * period_ns)) + 1;
  while (s.workers.size() + 1 < wanted && s.workers.size() < s.max_workers)
    s.workers.emplace_back(worker_loop, std::ref(s));
}

void fail_write(shared_state& s, const char* name) {
  const int error = errno;
  if (name)
    std::fprintf(stderr, "Failed to write %s: %s\n", name, std::strerror(error));
  else
    std::fprintf(stderr, "Failed to write output: %s\n", std::strerror(error));
  write_failed = true;
  do_exit = 1;
  if (s.stop_receiving) s.stop_receiving();
  wake_main();
}

bool write_samples(std::FILE* f, const int16_t* samples, size_t count) {
  return std::fwrite(samples, sizeof samples[0], count, f) == count && std::fflush(f) == 0;
}

// The audio every channel has made since the last call: one file each, or
// the saturating sum of the channels that were open.
void write_outputs(shared_state& s, sample_mix& mix, std::vector<int16_t>& mixed) {
  parallel_run& p = s.p;
  if (write_failed) return;
  size_t length = SIZE_MAX;
  for (const parallel_channel& c : p.channels) length = std::min(length, c.audio.size());
  if (length == 0 || length == SIZE_MAX) return;
  if (!p.files.empty()) {
    for (size_t i = 0; i < p.channels.size(); ++i) {
      if (!write_samples(p.files[i], p.channels[i].audio.data(), length)) {
        fail_write(s, p.names[i].c_str());
        return;
      }
    }
  } else {
    reset_mix(mix, length);
    for (parallel_channel& c : p.channels)
      if (c.was_open_in_audio) add_to_mix(mix, std::span<const int16_t>(c.audio.data(), length));
    mixed.resize(length);
    finish_mix(mix, mixed);
    if (!write_samples(p.mixed, mixed.data(), length)) {
      fail_write(s, nullptr);
      return;
    }
  }
  for (parallel_channel& c : p.channels) {
    c.audio.erase(c.audio.begin(), c.audio.begin() + static_cast<ptrdiff_t>(length));
    c.was_open_in_audio = c.open;
  }
}

// The squelch changes, the pilot changes (one channel only: with many they
// would say nothing of which) and a squelch exit.
void tell_changes(shared_state& s) {
  std::string lines;
  bool stop = false;
  {
    std::lock_guard lock(s.report_lock);
    const int64_t now = now_ms();
    for (parallel_channel& c : s.p.channels) {
      // The changes in the order they were made: an opening before a closing
      // when the channel was closed before both.
      const bool opened_first = !c.open || c.opened > c.closed;
      for (int32_t k = 0; k < c.opened + c.closed; ++k) {
        const bool opened = (k % 2 == 0) == opened_first;
        lines += report_squelch(s.squelch, c.frequency, opened, now);
      }
      c.opened = c.closed = 0;
      if (s.p.channels.size() == 1)
        for (dsp::pilot_status e : c.pilot_events) lines += pilot_message(e);
      c.pilot_events.clear();
      if (c.chain.stop_requested) stop = true;
    }
  }
  if (!lines.empty()) std::fputs(lines.c_str(), stderr);
  if (stop && !do_exit) {
    do_exit = 1;
    if (s.stop_receiving) s.stop_receiving();
    wake_main();
  }
}

// The bank's thread: slots into spectrum blocks, each run on the pool, and
// the audio written between blocks (the channels are idle then).
void front_loop(shared_state& s) {
  parallel_run& p = s.p;
  dsp::front_end front;
  dsp::design_front_end(front, p.layout);
  dsp::spectrum_block block;
  dsp::make_spectrum_block(p.layout, block);
  sample_mix mix;
  std::vector<int16_t> mixed;
  int sized = 0;
  for (;;) {
    slot* taken = nullptr;
    {
      std::unique_lock lock(s.slot_lock);
      s.slot_ready.wait(lock, [&] { return s.stopping || s.count > 0 || s.input_over; });
      if (s.stopping || (s.count == 0 && s.input_over)) break;
      taken = &s.slots[s.head];
    }
    const size_t pairs = taken->length / 2;
    size_t offset = 0;
    while (offset < pairs && !write_failed) {
      bool ready = false;
      const uint8_t* at = taken->bytes.data() + 2 * offset;
      offset += taken->format == radio::sample_format::unsigned8
                    ? dsp::feed_front_end(front, at, pairs - offset, block, ready)
                    : dsp::feed_front_end(front, reinterpret_cast<const int8_t*>(at),
                                          pairs - offset, block, ready);
      if (!ready) continue;
      run_block(s, block);
      tell_changes(s);
      write_outputs(s, mix, mixed);
      size_pool(s, sized);
    }
    {
      std::lock_guard lock(s.slot_lock);
      s.head = (s.head + 1) % SLOTS;
      --s.count;
    }
    s.slot_free.notify_all();
  }
}

// The radio's callback: a copy into the ring.
int receive_block(shared_state& s, const radio::iq_block& block) {
  if (do_exit) return -1;
  const size_t length = block.length & ~size_t{1};
  if (length == 0) return 0;
  size_t at = 0;
  {
    std::unique_lock lock(s.slot_lock);
    if (s.p.gather) {
      // Bounded waits: do_exit is set without the lock.
      while (s.count == SLOTS && !do_exit && !s.stopping)
        s.slot_free.wait_for(lock, std::chrono::milliseconds(20));
      if (do_exit || s.stopping) return -1;
    } else if (s.count == SLOTS) {
      ++s.p.blocks_lost;
      return 0;
    }
    at = (s.head + s.count) % SLOTS;
  }
  // Outside the lock: the bank's thread reads no slot until it is counted.
  slot& sl = s.slots[at];
  if (sl.bytes.size() < length) sl.bytes.resize(length);
  std::memcpy(sl.bytes.data(), block.bytes, length);
  sl.length = length;
  sl.format = block.format;
  {
    std::lock_guard lock(s.slot_lock);
    ++s.count;
  }
  s.slot_ready.notify_one();
  return 0;
}

}  // namespace

bool set_up_parallel(parallel_run& p, const receiver_settings& s) {
  p.chain = chain_settings_for(s);
  // Measured FFT plans: about 2.5 times faster channels for a start-up of
  // about a second (the plans of one size are shared by every channel).
  if (!dsp::design_bank_layout(p.layout, p.plan.capture_rate, true)) {
    std::fprintf(stderr, "The channel bank cannot capture at %u Hz.\n", p.plan.capture_rate);
    return false;
  }
  const dsp::angle_table* table = nullptr;
  if (p.chain.atan_math == ATAN_LUT) {
    if (!dsp::design_angle_table(p.table)) {
      std::fputs("Failed to allocate the arctangent table.\n", stderr);
      return false;
    }
    table = &p.table;
  }
  p.channels.clear();
  p.channels.resize(p.plan.channels.size());
  // The bank cuts the band's centre, which -E puts above the frequency.
  const int64_t shift = s.lower_edge ? s.sample_rate / 2 : 0;
  for (size_t i = 0; i < p.channels.size(); ++i) {
    const uint32_t frequency = static_cast<uint32_t>(p.plan.channels[i] - shift);
    if (!design_parallel_channel(p.channels[i], p.layout, p.plan.offsets[i], frequency, p.chain,
                                 table)) {
      std::fputs(s.demodulator == demodulate_broadcast
                     ? "Failed to build the broadcast receiver's filters.\n"
                     : "Failed to build the channel filters for this rate.\n",
                 stderr);
      return false;
    }
  }
  return true;
}

bool open_channel_files(parallel_run& p, const output_pattern& pattern) {
  // A file per channel: up to 1280 of them beside the standard ones.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    const rlim_t wanted = static_cast<rlim_t>(p.channels.size()) + 64;
    limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, wanted));
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (const parallel_channel& c : p.channels) {
    std::string name = output_name(pattern, c.frequency);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "Failed to open %s: %s\n", name.c_str(), std::strerror(errno));
      close_channel_files(p);
      return false;
    }
    p.files.push_back(f);
    p.names.push_back(std::move(name));
  }
  return true;
}

bool close_channel_files(parallel_run& p) {
  bool ok = true;
  for (size_t i = 0; i < p.files.size(); ++i) {
    if (std::fclose(p.files[i]) != 0 && ok && !write_failed) {
      std::fprintf(stderr, "Failed to write %s: %s\n", p.names[i].c_str(), std::strerror(errno));
      ok = false;
    }
  }
  p.files.clear();
  return ok && !write_failed;
}

parallel_result receive_parallel(radio::iq_source& source, parallel_run& p,
                                 const std::function<void()>& stop_receiving) {
  auto state = std::make_unique<shared_state>(p);
  shared_state& s = *state;
  s.stop_receiving = stop_receiving;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  s.max_workers = cores > 1 ? cores - 1 : 0;
  const size_t first = std::min(s.max_workers, p.channels.size() / CHANNELS_PER_THREAD);
  for (size_t k = 0; k < first; ++k) s.workers.emplace_back(worker_loop, std::ref(s));
  std::thread front(front_loop, std::ref(s));
  source.start([&s](const radio::iq_block& block) { return receive_block(s, block); });

  parallel_result result;
  result.streaming = radio::STREAMING;
  while (!do_exit && (result.streaming = source.is_streaming()) == radio::STREAMING) {
    wait_for_exit(STREAM_CHECK_MS);
    std::string rest;
    {
      std::lock_guard lock(s.report_lock);
      rest = report_rest(s.squelch, now_ms(), false);
    }
    if (!rest.empty()) std::fputs(rest.c_str(), stderr);
  }
  result.cancelled = do_exit != 0;
  source.stop();
  {
    // The blocks already received are demodulated and written (at most the
    // ring); a cancelled run ends at once.
    std::lock_guard lock(s.slot_lock);
    s.input_over = true;
    if (result.cancelled) s.stopping = true;
  }
  s.slot_ready.notify_all();
  front.join();
  {
    std::scoped_lock lock(s.slot_lock, s.pool_lock);
    s.stopping = true;
  }
  s.pool_wake.notify_all();
  s.slot_free.notify_all();
  for (std::thread& t : s.workers) t.join();
  {
    std::lock_guard lock(s.report_lock);
    const std::string rest = report_rest(s.squelch, now_ms(), true);
    if (!rest.empty()) std::fputs(rest.c_str(), stderr);
  }
  if (p.blocks_lost > 0)
    std::fprintf(stderr, "Lost %llu radio blocks: the channels did not keep up.\n",
                 static_cast<unsigned long long>(p.blocks_lost));
  return result;
}

}  // namespace brisel
