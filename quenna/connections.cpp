#include "connections.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "log.h"
#include "radio.h"
#include "server_state.h"

namespace quenna {

std::atomic<int> do_exit{0};
std::atomic<int> worker_finished{0};
std::atomic<int> comm_finished{0};
std::atomic<int> client_socket{-1};

namespace {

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

std::thread handler_thread;
std::atomic<bool> handler_stop{false};
// SIGTERM or SIGHUP came: the connection, if any, ends and then the program.
std::atomic<bool> stop_requested{false};
// The listener has begun to shut down; from then on a signal changes nothing.
std::atomic<bool> shutting_down{false};
std::atomic<std::chrono::steady_clock::rep> shutdown_began{0};
// Work that a signal set off and that is still unfinished this long after it
// began is stuck in a library call (a device that no longer answers); only
// then does a further signal end the process at once.
constexpr auto STUCK_AFTER = std::chrono::seconds(2);

// The reset a signal asks for runs on a thread of its own: the interrupt
// thread never calls the radio library, so a call that hangs there still
// leaves a thread to take the next signal.
std::thread reset_thread;
std::mutex reset_mutex;
std::condition_variable reset_wanted;
bool reset_requested = false;  // guarded by reset_mutex
bool reset_thread_stop = false;
// When the running reset began; 0 while none runs.
std::atomic<std::chrono::steady_clock::rep> reset_began{0};

std::chrono::steady_clock::rep now_count() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool stuck(std::chrono::steady_clock::rep began) {
  return began != 0 && std::chrono::steady_clock::duration(now_count() - began) >= STUCK_AFTER;
}

void reset_loop() {
  std::unique_lock lock(reset_mutex);
  for (;;) {
    reset_wanted.wait(lock, [] { return reset_requested || reset_thread_stop; });
    if (reset_thread_stop) return;
    reset_requested = false;
    lock.unlock();
    reset_began = now_count();
    on_console_interrupt();
    reset_began = 0;
    lock.lock();
  }
}

// Several signals while one reset runs ask for one more, not one each.
void request_reset() {
  {
    std::lock_guard lock(reset_mutex);
    reset_requested = true;
  }
  reset_wanted.notify_one();
}

// Ctrl+C, and what a service manager or a closing terminal sends.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The signal's own default action, for a shutdown that hangs.
[[noreturn]] void end_at_once(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of all three ends the process
}

void interrupt_loop() {
  const sigset_t set = handled_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (handler_stop) return;
    if (stuck(reset_began.load())) end_at_once(sig);
    if (shutting_down) {
      // A second signal (timeout -s INT sends two: to the program and to its
      // process group) must not undo a clean shutdown.
      if (stuck(shutdown_began.load())) end_at_once(sig);
      continue;
    }
    // SIGTERM and SIGHUP end the program. So does a Ctrl+C that finds the
    // connection already ending by itself (a client gone, the watchdog): it
    // cannot be meant for that connection, and taken as its end it would be
    // lost when the listener clears do_exit for the next client.
    if (sig != SIGINT || do_exit) stop_requested = true;
    request_reset();
  }
}

// Closes the radio and the sockets; the exit status of a clean shutdown.
int shut_down(socket_handle& listener, socket_handle& client) {
  shutdown_began = now_count();
  shutting_down = true;
  radio_close();
  listener.reset();
  client.reset();
  log_out("bye!\n");
  return 0;
}

void set_linger_off(int fd) {
  // On, 0 seconds: closing drops unsent data and frees the port at once.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool connection_ending() {
  return do_exit != 0;
}

// The client's socket blocks in send, the way the kernel moves data fastest
// (a non-blocking send and a poll for room cost about a fifth of the stream
// on loopback), but never for more than a second at a time, so the sender
// still notices a connection that is ending.
void set_send_timeout(int fd) {
  timeval t{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

void serve_client(int fd) {
  client_socket = fd;
  set_linger_off(fd);
  set_send_timeout(fd);
  log_out("client accepted!\n");
  if (send(fd, dongle_information, sizeof dongle_information, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof dongle_information)) {
    log_out("failed to send dongle information\n");
  }
  std::thread worker(worker_thread);
  std::thread comm(comm_thread);
  radio_start_stream(connection_ending);
  // Both are joined whatever their finished flags say, so no thread is left behind.
  worker.join();
  worker_finished = 0;
  comm.join();
  comm_finished = 0;
}

}  // namespace

void block_interrupt() {
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_interrupt_handler() {
  reset_thread = std::thread(reset_loop);
  handler_thread = std::thread(interrupt_loop);
}

void stop_interrupt_handler() {
  if (!handler_thread.joinable()) return;
  // The reset thread first: should it be stuck in the library, the interrupt
  // thread is still there to end the process at the next signal.
  {
    std::lock_guard lock(reset_mutex);
    reset_thread_stop = true;
  }
  reset_wanted.notify_one();
  reset_thread.join();
  handler_stop = true;
  pthread_kill(handler_thread.native_handle(), SIGINT);
  handler_thread.join();
}

void on_console_interrupt() {
  reset_radio();
}

void reset_radio() {
  log_err("Signal caught, exiting!\n");
  radio_reset([] { do_exit = 1; });
  // A worker waiting for samples would otherwise sit out its whole 5-second
  // wait on a stream that has just been stopped, holding up the next client.
  // Taking the lock first means it is either still before its check of
  // do_exit or already waiting, so the wake-up is never lost.
  { std::lock_guard lock(queue_lock); }
  queue_ready.notify_all();
}

int run_listener(const server_settings& s) {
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

  socket_handle client;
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
      // Wakes once a second to notice an interrupt; sleeps in between.
      pollfd p{listener.get(), POLLIN, 0};
      const int ready = poll(&p, 1, 1000);
      // A client waiting in the backlog at this moment makes it no less clean.
      if (do_exit || stop_requested) return shut_down(listener, client);
      if (ready == 0) continue;
      const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The caller may have given up before we took it; anything else (out
        // of descriptors) is reported and retried after a pause, never served.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
          log_error("accept");
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      client.reset(fd);
      serve_client(fd);
      client.reset();
      client_socket = -1;
      log_out("all threads dead..\n");
      {
        // The stream is stopped by now; the lock only guards against a last
        // callback still on its way out of the library.
        std::lock_guard lock(queue_lock);
        release_all(sample_queue);
      }
      // The chunks were freed, but the allocator keeps what it can reuse; a
      // client's hundred-odd MiB go back to the system now.
      malloc_trim(0);
      do_exit = 0;
      if (stop_requested) return shut_down(listener, client);
      radio_restore_settings(s);
      break;
    }
  }
}

}  // namespace quenna
