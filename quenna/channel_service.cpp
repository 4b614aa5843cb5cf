#include "channel_service.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "log.h"

namespace quenna {

namespace {

using clock = std::chrono::steady_clock;

// 32 of the radio's 256 KiB transfers: 210 ms at 20 MS/s for the front end
// to catch up after a pause before blocks are lost.
constexpr size_t SLOTS = 32;
// Blocks between two looks at the load.
constexpr int SIZING_BLOCKS = 64;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
      .count();
}

// Takes channels of job `generation` until none is left; on any thread.
// Claimed under the lock with the job's generation, so a thread that wakes
// late never takes a channel of a later block for an earlier one.
void take_part(channel_service& s, uint64_t generation) {
  for (;;) {
    const dsp::spectrum_block* block = nullptr;
    size_t i = 0;
    {
      std::lock_guard lock(s.pool_lock);
      if (s.generation != generation || !s.job || s.job_next >= s.job_count) return;
      i = s.job_next++;
      block = s.job;
    }
    const int64_t began = now_ns();
    s.active[i]->run_block(*block);
    s.busy_ns += now_ns() - began;
    std::lock_guard lock(s.pool_lock);
    if (--s.job_remaining == 0) s.pool_done.notify_all();
  }
}

void worker_loop(channel_service& s) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(s.pool_lock);
      s.pool_wake.wait(lock, [&] { return s.stopping || s.generation != seen; });
      if (s.stopping) return;
      seen = s.generation;
    }
    take_part(s, seen);
  }
}

// Helps with the job in flight, then waits until it is done.
void finish_job(channel_service& s) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(s.pool_lock);
    if (!s.job) return;
    generation = s.generation;
  }
  take_part(s, generation);
  std::unique_lock lock(s.pool_lock);
  s.pool_done.wait(lock, [&] { return s.job_remaining == 0; });
  s.job = nullptr;
}

// Between blocks: members that finished leave, new ones join.
void update_members(channel_service& s) {
  const size_t before = s.active.size();
  std::erase_if(s.active, [](const std::shared_ptr<capture_member>& m) { return m->finished(); });
  const bool left = s.active.size() != before;
  {
    std::lock_guard lock(s.members_lock);
    const bool joined = !s.joining.empty();
    for (auto& m : s.joining) s.active.push_back(std::move(m));
    s.joining.clear();
    if (left || joined) s.listed = s.active;
  }
  // A client's queue may have held many MiB: give them back to the system.
  if (left) malloc_trim(0);
}

void dispatch(channel_service& s, const dsp::spectrum_block& block) {
  {
    std::lock_guard lock(s.pool_lock);
    s.job = &block;
    s.job_count = s.active.size();
    s.job_remaining = s.job_count;
    s.job_next = 0;
    ++s.generation;
  }
  s.pool_wake.notify_all();
}

// More workers while the channels take more than half of the time the
// blocks last at the capture's rate, up to max_workers.
void size_pool(channel_service& s, int& blocks) {
  if (++blocks < SIZING_BLOCKS) return;
  const double period_ns = 1e9 * SIZING_BLOCKS * static_cast<double>(s.layout.advance) /
                           static_cast<double>(s.band.rate);
  const double busy = static_cast<double>(s.busy_ns.exchange(0));
  blocks = 0;
  if (busy > 0.5 * period_ns * static_cast<double>(s.workers.size()) &&
      s.workers.size() < s.max_workers) {
    s.workers.emplace_back(worker_loop, std::ref(s));
    log_out("channel work on %zu threads\n", s.workers.size());
  }
}

void front_loop(channel_service& s) {
  dsp::spectrum_block blocks[2];
  dsp::make_spectrum_block(s.layout, blocks[0]);
  dsp::make_spectrum_block(s.layout, blocks[1]);
  int filling = 0;
  int sized = 0;
  while (!s.stopping) {
    size_t length = 0;
    const int8_t* data = nullptr;
    {
      std::unique_lock lock(s.slot_lock);
      if (!s.slot_ready.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return s.stopping || s.slot_count > 0; })) {
        lock.unlock();
        // No radio blocks: clients still come and go.
        finish_job(s);
        update_members(s);
        continue;
      }
      if (s.stopping) break;
      data = s.slots[s.slot_head].data();
      length = s.slot_bytes[s.slot_head];
    }
    const size_t pairs = length / 2;
    size_t offset = 0;
    while (offset < pairs) {
      bool ready = false;
      offset +=
          dsp::feed_front_end(s.front, data + 2 * offset, pairs - offset, blocks[filling], ready);
      if (!ready) continue;
      finish_job(s);
      update_members(s);
      dispatch(s, blocks[filling]);
      filling ^= 1;
      size_pool(s, sized);
    }
    std::lock_guard lock(s.slot_lock);
    s.slot_head = (s.slot_head + 1) % SLOTS;
    --s.slot_count;
  }
  finish_job(s);
}

}  // namespace

bool start_service(channel_service& s, const capture_band& band) {
  s.band = band;
  if (!dsp::design_bank_layout(s.layout, band.rate, false)) return false;
  if (!dsp::design_front_end(s.front, s.layout)) return false;
  s.slots.resize(SLOTS);
  s.slot_bytes.assign(SLOTS, 0);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  s.max_workers = std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, 8);
  s.workers.emplace_back(worker_loop, std::ref(s));
  s.front_thread = std::thread(front_loop, std::ref(s));
  return true;
}

void stop_service(channel_service& s) {
  {
    std::scoped_lock lock(s.slot_lock, s.pool_lock);
    s.stopping = true;
  }
  s.slot_ready.notify_all();
  if (s.front_thread.joinable()) s.front_thread.join();
  s.pool_wake.notify_all();
  for (std::thread& t : s.workers) t.join();
  s.workers.clear();
  s.active.clear();
  std::lock_guard lock(s.members_lock);
  s.joining.clear();
  s.listed.clear();
}

void service_receive(channel_service& s, const uint8_t* bytes, size_t length) {
  s.last_block_ns = now_ns();
  length &= ~size_t{1};
  if (length == 0) return;
  size_t at = 0;
  {
    std::lock_guard lock(s.slot_lock);
    if (s.slot_count == SLOTS) {
      ++s.blocks_lost;
      return;
    }
    at = (s.slot_head + s.slot_count) % SLOTS;
  }
  // Outside the lock: the front end does not read this slot until it is counted.
  std::vector<int8_t>& slot = s.slots[at];
  if (slot.size() < length) slot.resize(length);
  std::memcpy(slot.data(), bytes, length);
  s.slot_bytes[at] = length;
  s.radio_pairs += static_cast<int64_t>(length / 2);
  {
    std::lock_guard lock(s.slot_lock);
    ++s.slot_count;
  }
  s.slot_ready.notify_one();
}

void service_join(channel_service& s, std::shared_ptr<capture_member> m) {
  std::lock_guard lock(s.members_lock);
  s.joining.push_back(std::move(m));
}

std::vector<member_summary> service_members(channel_service& s) {
  std::vector<std::shared_ptr<capture_member>> members;
  {
    std::lock_guard lock(s.members_lock);
    members = s.listed;
  }
  std::vector<member_summary> out;
  for (const auto& m : members)
    if (!m->finished()) out.push_back(m->summary());
  return out;
}

uint64_t service_blocks_lost(channel_service& s) {
  std::lock_guard lock(s.slot_lock);
  return s.blocks_lost;
}

}  // namespace quenna
