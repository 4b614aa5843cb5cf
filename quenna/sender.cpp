// The radio's receive callback and the thread that sends the queued chunks.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "conversion.h"
#include "log.h"
#include "server_state.h"

namespace quenna {

chunk_queue sample_queue;
std::mutex queue_lock;
std::condition_variable queue_ready;

int on_samples(hackrf_transfer* transfer) {
  if (do_exit) return 0;
  // A non-zero result would end the stream, so every path returns 0.
  const size_t length = transferred_bytes(transfer->valid_length, transfer->buffer_length);
  // An empty transfer carries nothing: no chunk, no wake-up, no depth message.
  if (length == 0) return 0;
  std::unique_ptr<sample_chunk> chunk;
  {
    std::lock_guard lock(queue_lock);
    chunk = acquire_chunk(sample_queue);
  }
  // The sender holds every chunk one client may have: this block is lost.
  if (!chunk) return 0;
  // Filled outside the lock: the sender only ever waits for the append. A block
  // too short to complete a sample at the client's rate queues nothing.
  if (!convert_into_chunk(*chunk, transfer->buffer, length)) {
    std::lock_guard lock(queue_lock);
    put_back(sample_queue, std::move(chunk));
    return 0;
  }
  depth_report r;
  {
    std::lock_guard lock(queue_lock);
    r = append_chunk(sample_queue, std::move(chunk));
    queue_ready.notify_one();
  }
  // Outside the lock: the message must never hold up the sender.
  if (r.report) log_out_text(depth_message(r));
  return 0;
}

namespace {

enum class send_outcome { sent, ended };

// Sends one chunk whole. The socket blocks in send for at most a second
// (SO_SNDTIMEO), so a client that stops reading costs a check of do_exit a
// second, as a poll for room would, without a poll for every send.
send_outcome send_chunk(const sample_chunk& chunk) {
  uint64_t remaining = chunk.length;
  uint64_t offset = 0;
  while (remaining > 0) {
    const int fd = client_socket;
    // MSG_NOSIGNAL: a client that has gone must end the connection, not the server.
    const ssize_t sent = send(fd, chunk.data.get() + offset, remaining, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log_error("worker socket error");
      reset_radio();
      return send_outcome::ended;
    }
    if (sent <= 0) {
      // A second without room (or an interrupted wait).
      if (do_exit) {
        log_out("worker socket bye\n");
        reset_radio();
        return send_outcome::ended;
      }
      continue;
    }
    if (do_exit) {
      log_out("do_exit\n");
      return send_outcome::ended;
    }
    remaining -= static_cast<uint64_t>(sent);
    offset += static_cast<uint64_t>(sent);
  }
  return send_outcome::sent;
}

}  // namespace

void worker_thread() {
  for (;;) {
    std::unique_ptr<sample_chunk> batch;
    {
      std::unique_lock lock(queue_lock);
      // Checked under the lock, so reset_radio's wake-up cannot slip in
      // between this check and the wait.
      if (do_exit) return;
      // Blocks that came while the last batch went out are taken at once
      // (waiting for the next one's signal would idle the socket); only an
      // empty queue waits. 5 seconds without a block is the only watchdog on
      // a radio that stopped delivering.
      if (!sample_queue.head) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (queue_ready.wait_until(lock, deadline) == std::cv_status::timeout) {
          lock.unlock();
          log_out("worker cond timeout\n");
          reset_radio();
          worker_finished = 1;
          return;
        }
      }
      batch = take_all(sample_queue);
    }
    while (batch) {
      std::unique_ptr<sample_chunk> rest = std::move(batch->next);
      const send_outcome outcome = send_chunk(*batch);
      // Each chunk goes back to the pool once sent, so the radio's thread can
      // refill it while the rest of the batch goes out.
      std::lock_guard lock(queue_lock);
      give_back(sample_queue, std::move(batch));
      if (outcome == send_outcome::ended) {
        give_back(sample_queue, std::move(rest));  // taken but never sent
        worker_finished = 1;
        return;
      }
      batch = std::move(rest);
    }
  }
}

}  // namespace quenna
