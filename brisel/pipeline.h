// The receive side of brisel: the radio source's callback fills the single
// block slot, and the demodulation thread turns each new block into audio and
// writes it. The objects here are shared by the main routine, the library's
// receive thread, the demodulation thread and the interrupt thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "radio/iq_source.h"
#include "receiver.h"

namespace brisel {

// 0 = run, 1 = stop; only ever goes from 0 to 1.
extern std::atomic<int> do_exit;
// Set by the demodulation thread when a write to the sink failed (already
// reported with perror); the run then ends with status 1.
extern std::atomic<bool> write_failed;

// Guards raw_block, raw_length, the new-block flag and the low-pass stage.
// Both sides take it exclusively; it is never held together with ready_mutex.
extern std::shared_mutex block_lock;
// Data-ready: the callback wakes the demodulation thread through these.
extern std::mutex ready_mutex;
extern std::condition_variable data_ready;

// Wakes the main routine's wait early (interrupt, squelch exit, write failure).
void wake_main();
// Blocks for at most the timeout or until wake_main; true when do_exit is set.
bool wait_for_exit(int milliseconds);

// The receive callback the radio's source calls with each block, for the
// receiver r. Returns -1 to end the stream once do_exit is set.
int on_block(receiver& r, const radio::iq_block& block);

// Body of the demodulation thread; returns once do_exit is seen.
void demod_thread(receiver* r);

// Waits until the demodulation thread has taken the block in the slot, if
// any, or the time has passed; false then. A run whose server ended writes
// the last block it received before it stops.
bool wait_for_slot_taken(int milliseconds);

// Asks the demodulation thread to return from its wait (do_exit must be set).
void release_demod_thread();

}  // namespace brisel
