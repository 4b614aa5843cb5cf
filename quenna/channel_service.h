// The shared capture of -c above 1: the radio's blocks, the bank's front end
// and the pool of threads that run the clients' channels.
//
// Threads: the radio's callback only copies its block into a ring of slots
// (a full ring loses the block, counted, and never waits). One thread, the
// front end's, takes the slots in order and makes spectrum blocks; each
// complete block goes to the pool, whose workers and the front end's thread
// take the clients' channels one by one (each channel run by one thread per
// block), while the front end's thread already gathers the next block. The
// set of clients changes only between blocks, on the front end's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_member.h"
#include "channel_commands.h"
#include "dsp/channel_bank.h"

namespace quenna {

struct channel_service {
  capture_band band;
  dsp::bank_layout layout;
  dsp::front_end front;

  // The radio's blocks: slots [slot_head, slot_head + slot_count) are full.
  std::mutex slot_lock;
  std::condition_variable slot_ready;
  std::vector<std::vector<int8_t>> slots;
  std::vector<size_t> slot_bytes;
  size_t slot_head = 0, slot_count = 0;
  uint64_t blocks_lost = 0;               // under slot_lock
  std::atomic<int64_t> radio_pairs{0};    // samples the radio delivered
  std::atomic<int64_t> last_block_ns{0};  // steady clock, of the latest block

  // Members that joined, taken in between blocks; members_lock also guards
  // the copy of the active set that others may read (service_members).
  std::mutex members_lock;
  std::vector<std::shared_ptr<capture_member>> joining;
  std::vector<std::shared_ptr<capture_member>> active;  // the front end's thread only
  std::vector<std::shared_ptr<capture_member>> listed;  // under members_lock

  // One block's channel work.
  std::mutex pool_lock;
  std::condition_variable pool_wake, pool_done;
  const dsp::spectrum_block* job = nullptr;
  uint64_t generation = 0;
  size_t job_next = 0;  // the next channel to claim
  size_t job_count = 0;
  size_t job_remaining = 0;
  std::vector<std::thread> workers;
  size_t max_workers = 1;
  std::atomic<int64_t> busy_ns{0};  // channel work since the last sizing

  std::atomic<bool> stopping{false};
  std::thread front_thread;
};

// Lays the bank out for the capture and starts the front end and one worker.
// False when the bank cannot serve that rate.
bool start_service(channel_service& s, const capture_band& band);
// Ends the threads; the radio's stream must be over.
void stop_service(channel_service& s);

// The radio's callback: copies the block (signed I/Q bytes) and returns.
void service_receive(channel_service& s, const uint8_t* bytes, size_t length);

// The member runs from the next block on; a client's record must be prepared.
void service_join(channel_service& s, std::shared_ptr<capture_member> m);

// The members running now (as of the latest block), for displays.
std::vector<member_summary> service_members(channel_service& s);

// Lost radio blocks so far (the front end fell behind by a whole ring).
uint64_t service_blocks_lost(channel_service& s);

}  // namespace quenna
