// Process-wide state shared by the listener, the two connection threads, the
// radio library's receive thread and the interrupt handler.
#pragma once

#include <libhackrf/hackrf.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "sample_queue.h"

namespace quenna {

// 1 once a connection is ending; cleared by the listener after the clean-up.
extern std::atomic<int> do_exit;
extern std::atomic<int> worker_finished;  // set by a worker that ended on its own
extern std::atomic<int> comm_finished;    // set by a command reader that ended on its own
extern std::atomic<int> client_socket;    // descriptor of the current client, -1 if none

// The sample FIFO; queue_lock guards it, queue_ready is signalled per append.
extern chunk_queue sample_queue;
extern std::mutex queue_lock;
extern std::condition_variable queue_ready;

// Stops the stream, closes and reopens the radio and sets do_exit, whichever
// thread calls it (connections.cpp).
void reset_radio();

// The radio library's receive callback (sender.cpp); always returns 0.
int on_samples(hackrf_transfer* transfer);
// Connection thread bodies (sender.cpp, command_reader.cpp).
void worker_thread();
void comm_thread();

}  // namespace quenna
