// One client's connection: its socket, its sample queue and how it ends. The
// listener owns it for the connection's whole life; the sender, the command
// reader and the radio library's thread (through the stream's context
// pointer) work on it, and the interrupt handler may end it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "conversion.h"
#include "sample_queue.h"

namespace quenna {

struct radio_state;

struct session {
  int socket = -1;   // the client's; the listener opens and closes it
  std::string peer;  // "address:port", named by every line about this client
  radio_state* radio = nullptr;

  // Set once the connection is ending: the radio's callback stops queuing and
  // both threads end at their next check. Never cleared.
  std::atomic<int> ending{0};
  std::atomic<int> worker_finished{0};  // the sender ended on its own
  std::atomic<int> comm_finished{0};    // the command reader ended on its own

  // The capped FIFO; queue_lock guards it and end_reason, queue_ready is
  // signalled per append and when the session ends.
  chunk_queue queue;
  std::mutex queue_lock;
  std::condition_variable queue_ready;
  std::string end_reason;  // the first reason given

  stream_conversion conversion;  // the radio library's thread only
};

// Ends the session and only it, from any thread, as often as the threads
// notice: each call prints "Signal caught, exiting!" on standard error, as the
// server's trace has always had it; the first reason is the one the line at
// the connection's end gives. Never touches the radio.
void end_session(session& s, std::string_view reason);

// A received block for the session's client (the radio library's thread):
// converted into a chunk and queued, unless the session is ending.
void receive_block(session& s, const uint8_t* buffer, size_t length);

// The connection's two thread bodies (sender.cpp, command_reader.cpp).
void worker_thread(session& s);
void comm_thread(session& s);

}  // namespace quenna
