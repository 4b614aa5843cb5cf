// The blocks the radio delivers for a session, and the thread that sends them.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "conversion.h"
#include "log.h"
#include "radio.h"
#include "session.h"

namespace quenna {

void receive_block(session& s, const uint8_t* buffer, size_t length) {
  if (s.ending) return;
  // An empty transfer carries nothing: no chunk, no wake-up, no depth message.
  if (length == 0) return;
  std::unique_ptr<sample_chunk> chunk;
  {
    std::lock_guard lock(s.queue_lock);
    chunk = acquire_chunk(s.queue);
  }
  // The sender holds every chunk one client may have: this block is lost.
  if (!chunk) return;
  // Filled outside the lock: the sender only ever waits for the append. A block
  // too short to complete a sample at the client's rate queues nothing.
  if (!convert_into_chunk(s.radio->conversion, s.conversion, *chunk, buffer, length)) {
    std::lock_guard lock(s.queue_lock);
    put_back(s.queue, std::move(chunk));
    return;
  }
  depth_report r;
  {
    std::lock_guard lock(s.queue_lock);
    r = append_chunk(s.queue, std::move(chunk));
    s.queue_ready.notify_one();
  }
  // Outside the lock: the message must never hold up the sender.
  if (r.report) log_out_text(depth_message(r));
}

namespace {

enum class send_outcome { sent, ended };

// Sends one chunk whole. The socket blocks in send for at most a second
// (SO_SNDTIMEO), so a client that stops reading costs a check of the session's
// end a second, as a poll for room would, without a poll for every send.
send_outcome send_chunk(session& s, const sample_chunk& chunk) {
  uint64_t remaining = chunk.length;
  uint64_t offset = 0;
  while (remaining > 0) {
    const int fd = s.socket;
    // MSG_NOSIGNAL: a client that has gone must end the connection, not the server.
    const ssize_t sent = send(fd, chunk.data.get() + offset, remaining, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log_error("worker socket error");
      end_session(s, "the client went away");
      return send_outcome::ended;
    }
    if (sent <= 0) {
      // A second without room (or an interrupted wait).
      if (s.ending) {
        log_out("worker socket bye\n");
        end_session(s, "the connection was ending");
        return send_outcome::ended;
      }
      continue;
    }
    if (s.ending) {
      log_out("do_exit\n");
      return send_outcome::ended;
    }
    remaining -= static_cast<uint64_t>(sent);
    offset += static_cast<uint64_t>(sent);
  }
  return send_outcome::sent;
}

}  // namespace

void worker_thread(session& s) {
  for (;;) {
    std::unique_ptr<sample_chunk> batch;
    {
      std::unique_lock lock(s.queue_lock);
      // Checked under the lock, so end_session's wake-up cannot slip in
      // between this check and the wait.
      if (s.ending) return;
      // Blocks that came while the last batch went out are taken at once
      // (waiting for the next one's signal would idle the socket); only an
      // empty queue waits. 5 seconds without a block is the only watchdog on
      // a radio that stopped delivering.
      if (!s.queue.head) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (s.queue_ready.wait_until(lock, deadline) == std::cv_status::timeout) {
          lock.unlock();
          log_out("worker cond timeout\n");
          end_session(s, "no samples from the radio for 5 seconds");
          s.worker_finished = 1;
          return;
        }
      }
      batch = take_all(s.queue);
    }
    while (batch) {
      std::unique_ptr<sample_chunk> rest = std::move(batch->next);
      const send_outcome outcome = send_chunk(s, *batch);
      // Each chunk goes back to the pool once sent, so the radio's thread can
      // refill it while the rest of the batch goes out.
      std::lock_guard lock(s.queue_lock);
      give_back(s.queue, std::move(batch));
      if (outcome == send_outcome::ended) {
        give_back(s.queue, std::move(rest));  // taken but never sent
        s.worker_finished = 1;
        return;
      }
      batch = std::move(rest);
    }
  }
}

}  // namespace quenna
