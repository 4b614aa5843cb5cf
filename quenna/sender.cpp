// The radio's receive callback and the thread that sends the queued chunks.
#include <poll.h>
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
  // Convert before locking: the sender only waits for the append. A block too
  // short to complete a sample at the client's rate queues nothing.
  std::unique_ptr<sample_chunk> chunk = convert_to_chunk(transfer->buffer, length);
  if (!chunk) return 0;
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

// Sends one chunk whole, waiting at most a second at a time for room.
send_outcome send_chunk(const sample_chunk& chunk) {
  uint64_t remaining = chunk.length;
  uint64_t offset = 0;
  while (remaining > 0) {
    const int fd = client_socket;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) != 0) {
      // MSG_NOSIGNAL: a client that has gone must end the connection, not the server.
      const ssize_t sent = send(fd, chunk.data.get() + offset, remaining, MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_error("worker socket error");
        reset_radio();
        return send_outcome::ended;
      }
      if (do_exit) {
        log_out("do_exit\n");
        return send_outcome::ended;
      }
      if (sent > 0) {
        remaining -= static_cast<uint64_t>(sent);
        offset += static_cast<uint64_t>(sent);
      }
    } else if (do_exit) {
      log_out("worker socket bye\n");
      reset_radio();
      return send_outcome::ended;
    }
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
      // The only watchdog on a radio that stopped delivering.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      if (queue_ready.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        log_out("worker cond timeout\n");
        reset_radio();
        worker_finished = 1;
        return;
      }
      batch = take_all(sample_queue);
    }
    while (batch) {
      if (send_chunk(*batch) == send_outcome::ended) {
        free_chunks(std::move(batch));  // taken but never sent
        worker_finished = 1;
        return;
      }
      batch = std::move(batch->next);
    }
  }
}

}  // namespace quenna
