#include "connections.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "channel_listener.h"
#include "gatekeeper.h"
#include "log.h"
#include "session.h"

namespace quenna {

namespace {

using clock = std::chrono::steady_clock;

// Owns one descriptor; closes it when replaced or destroyed.
class socket_handle {
 public:
  socket_handle() = default;
  explicit socket_handle(int fd) : fd_(fd) {}
  ~socket_handle() { reset(); }
  socket_handle(const socket_handle&) = delete;
  socket_handle& operator=(const socket_handle&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "RTL0", tuner type 1, 5 gain steps; both numbers big-endian.
constexpr unsigned char dongle_information[12] = {'R', 'T', 'L', '0', 0, 0, 0, 1, 0, 0, 0, 5};

// A radio that fails to open or to stream is tried again once a second; after
// this long without one that works the program ends with status 1.
constexpr auto RETRY_EVERY = std::chrono::seconds(1);
constexpr auto RADIO_PATIENCE = std::chrono::seconds(10);

void set_linger_off(int fd) {
  // On, 0 seconds: closing drops unsent data and frees the port at once.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The client's socket blocks in send, the way the kernel moves data fastest
// (a non-blocking send and a poll for room cost about a fifth of the stream
// on loopback), but never for more than a second at a time, so the sender
// still notices a connection that is ending.
void set_send_timeout(int fd) {
  timeval t{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The radio's state between connections: whether it works, and since when it
// has not.
struct radio_outage {
  bool active = false;
  clock::time_point since, last_try;
  std::string last_said;  // a failure said once, not at every try
};

void radio_failed(radio_outage& o, const std::string& line) {
  const auto now = clock::now();
  if (line != o.last_said) log_err("%s", line.c_str());
  o.last_said = line;
  o.last_try = now;
  if (o.active) return;
  o.active = true;
  o.since = now;
  log_err("No working radio: clients are closed at once while quenna tries again for up to %d s.\n",
          static_cast<int>(RADIO_PATIENCE.count()));
}

// The one place that resets the radio: after a connection, and while it does
// not work. Reopens it with the operator's settings; a radio that failed is
// also made to stream once, as a client's connection would. The failure's
// line, or empty.
std::string reset_radio(const server_settings& s, radio_state& radio, interrupt_control& c,
                        bool after_failure, bool& stream_over) {
  const auto mark = c.work.begin();
  const reopen_result reopened = radio_reopen(radio);
  stream_over = reopened.stream_over;
  if (reopened.failure) return failure_text(reopened.failure);
  log_out("back to the command line's settings\n");
  if (std::string refused = radio_configure(radio, s); !refused.empty()) return refused;
  if (after_failure) {
    if (const radio_failure f = radio_try_stream(radio)) return failure_text(f);
  }
  return {};
}

void publish(interrupt_control& c, session* s) {
  std::lock_guard lock(c.lock);
  c.current = s;
}

// Serves one client until its connection has ended; the stream may still
// run. A radio that would not start gives its failure's line, and the client
// is closed without a byte.
std::string serve_client(session& s, radio_state& radio, interrupt_control& c) {
  set_linger_off(s.socket);
  set_send_timeout(s.socket);
  // Before the stream starts, so the session's depth lines follow it.
  log_out("client accepted!\n");
  log_out("client %s connected\n", s.peer.c_str());
  {
    const auto mark = c.work.begin();
    if (const radio_failure f = radio_start_stream(radio, s)) return failure_text(f);
  }
  if (send(s.socket, dongle_information, sizeof dongle_information, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof dongle_information)) {
    log_out("failed to send dongle information\n");
  }
  std::thread worker(worker_thread, std::ref(s));
  std::thread comm(comm_thread, std::ref(s));
  // Both are joined whatever their finished flags say, so no thread is left behind.
  worker.join();
  comm.join();
  return {};
}

int shut_down(radio_state& radio, interrupt_control& c) {
  c.work.shutdown_began();
  radio_close(radio);
  log_out("bye!\n");
  return 0;
}

}  // namespace

void on_ending_signal(interrupt_control& c, int signal_number) {
  std::lock_guard lock(c.lock);
  // A second signal (timeout -s INT sends two: to the program and to its
  // process group) must not undo a clean shutdown.
  if (c.stop_requested) return;
  // A Ctrl+C ends the connection. One that finds the connection already
  // ending by itself (a client gone, the watchdog) cannot be meant for it:
  // it ends the program, as SIGTERM and SIGHUP always do.
  if (signal_number == SIGINT && c.current && !c.current->ending) {
    end_session(*c.current, "interrupted");
    return;
  }
  c.stop_requested = true;
  if (c.current) {
    end_session(*c.current, "the server is stopping");
  } else {
    log_err("Signal caught, exiting!\n");
  }
}

int run_listener(const server_settings& s, radio_state& radio, interrupt_control& c) {
  // Sessions whose stream could not be stopped stay until the end: the
  // radio's callback may still reach them.
  std::vector<std::unique_ptr<session>> abandoned;
  socket_handle listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) {
    log_error("socket");
    return 1;
  }
  const int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  set_linger_off(listener.get());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(s.listen_port));
  inet_pton(AF_INET, s.listen_address.c_str(), &address.sin_addr);  // checked with the options
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    log_error("bind");
    return 1;
  }

  if (shared_capture(s)) return run_channel_listener(s, radio, c, listener.get());

  radio_outage outage;
  for (;;) {
    log_out("listening...\n");
    log_out(
        "Use the device argument 'quenna=%s:%d' in Tavrin (gr-tavrin) source\n"
        "to receive samples in GRC and control quenna parameters (frequency, gain, ...).\n",
        s.listen_address.c_str(), s.listen_port);
    if (listen(listener.get(), 1) < 0) {
      log_error("listen");
      return 1;
    }
    for (;;) {
      // Wakes once a second to notice an interrupt and to try a radio that
      // failed again; sleeps in between.
      pollfd p{listener.get(), POLLIN, 0};
      const int ready = poll(&p, 1, 1000);
      // A client waiting in the backlog at this moment makes it no less clean.
      if (c.stop_requested) return shut_down(radio, c);
      if (outage.active && clock::now() - outage.last_try >= RETRY_EVERY) {
        bool stream_over = true;  // no session streams now
        const std::string failed = reset_radio(s, radio, c, true, stream_over);
        if (failed.empty()) {
          outage = {};
          log_err("The radio works again.\n");
        } else {
          radio_failed(outage, failed);
        }
      }
      if (outage.active && clock::now() - outage.since >= RADIO_PATIENCE) {
        log_err("No working radio for %d s: quenna ends.\n",
                static_cast<int>(RADIO_PATIENCE.count()));
        c.work.shutdown_began();
        radio_close(radio);
        return 1;
      }
      if (ready == 0) continue;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const int fd =
          accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
      if (fd < 0) {
        // The caller may have given up before we took it; anything else (out
        // of descriptors) is reported and retried after a pause, never served.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
          log_error("accept");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      socket_handle client(fd);
      const std::string peer_text = address_text(peer);
      if (outage.active) {
        // Never the header and then silence: the client learns at once.
        set_linger_off(fd);
        log_out("client %s closed at once: no working radio\n", peer_text.c_str());
        continue;
      }
      auto record = std::make_unique<session>();
      session& current = *record;
      current.socket = fd;
      current.peer = peer_text;
      current.radio = &radio;
      {
        std::lock_guard lock(c.lock);
        // A signal between the wait and the accept: this client is not served.
        if (c.stop_requested) return shut_down(radio, c);
        c.current = &current;
      }
      std::string start_failed;
      {
        const single_gatekeeper gatekeeper(listener.get(), fd);
        start_failed = serve_client(current, radio, c);
      }
      publish(c, nullptr);
      client.reset();
      if (start_failed.empty()) {
        log_out("all threads dead..\n");
        std::string why;
        {
          std::lock_guard lock(current.queue_lock);
          why = current.end_reason;
        }
        log_out("client %s disconnected: %s\n", current.peer.c_str(), why.c_str());
      } else {
        radio_failed(outage, start_failed);
        log_out("client %s closed at once: the radio did not start\n", current.peer.c_str());
      }
      if (c.stop_requested) return shut_down(radio, c);
      bool stream_over = true;
      const std::string failed = reset_radio(s, radio, c, outage.active, stream_over);
      if (stream_over) {
        {
          std::lock_guard lock(current.queue_lock);
          release_all(current.queue);
        }
        record.reset();
        // The chunks were freed, but the allocator keeps what it can reuse; a
        // client's hundred-odd MiB go back to the system now.
        malloc_trim(0);
      } else {
        abandoned.push_back(std::move(record));
      }
      if (!failed.empty()) {
        radio_failed(outage, failed);
      } else if (outage.active) {
        outage = {};
        log_err("The radio works again.\n");
      }
      break;
    }
  }
}

}  // namespace quenna
