/*
 * Runs the server as a child process on a free local port and observes it from outside, through
 * its output files, the radio's call log and /proc. Each query reads its source again, so a wait
 * is a repeated query until the text or state shows up or the time runs out. The constructor
 * returns once the server listens, has exited or has used up its waiting time, and the destructor
 * kills it. The client is a plain loopback socket that reports timeouts and lost connections as
 * short results, which the tests have to check.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace quenna_e2e {

using namespace testsupport;

// Decided by how the tests themselves are compiled: 20 s stays 20 s in a plain build and becomes
// 80 s under a sanitizer.
std::chrono::milliseconds patience(std::chrono::milliseconds normal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return normal * 4;
#else
  return normal;
#endif
}

env_list server_env(const env_list& extra) {
  env_list env = radio_env(extra);
  for (auto& kv : env) {
    // Appended at the end because the later of two settings of the same ASan option wins. An
    // environment without ASAN_OPTIONS is left alone.
    if (kv.first == "ASAN_OPTIONS") kv.second += ":quarantine_size_mb=0";
  }
  return env;
}

// The paths are built from dir, so dir must stay declared before them in the class: members are
// initialised in declaration order.
server::server(std::initializer_list<std::pair<std::string, std::string>> radio_settings,
               std::vector<std::string> args)
    : port(free_port()), log_path(dir.file("radio.log")), capture_path(dir.file("capture.s8")) {
  env_list settings = radio_settings;
  settings.emplace_back("VRADIO_LOG", log_path);
  for (auto& kv : settings) {
    if (kv.first == "VRADIO_CAPTURE" && kv.second.empty()) kv.second = capture_path;
  }
  // Another test may have been handed the same free port a moment ago; a
  // server that could not bind it tries the next one, so no client ever talks
  // to another test's server.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> argv = {quenna_path(), "-p", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<process>(argv, server_env(settings), dir.file("out"), dir.file("err"));
    // Watching for an exit as well ends the wait at once when the port is taken, instead of after
    // the full 20 s.
    wait_until([&] { return !proc->running() || out().find("listening...") != std::string::npos; },
               patience(20s));
    // Only a failed bind is retried. A server that exited for another reason is kept as it is, so
    // a test can read why in err().
    if (proc->running() || err().find("Address already in use") == std::string::npos) return;
    port = free_port();
  }
}

server::~server() {
  // Sanitizer builds of the server report races, leaks and overflows here.
  const std::string errors = err();
  // ADD_FAILURE fails the test without leaving the function, so the process is still killed below.
  if (errors.find("Sanitizer") != std::string::npos) ADD_FAILURE() << errors;
  proc->kill();
  proc->wait_for(10s);
}

std::vector<std::string> server::out_lines() const {
  return read_lines(dir.file("out"));
}
std::vector<std::string> server::log() const {
  return read_lines(log_path);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would never advance.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Counts from the start of the output, so text from an earlier connection counts too; waiting for
// its second appearance takes a count of 2.
bool server::wait_out(const std::string& text, std::chrono::milliseconds timeout, size_t count) {
  return wait_until([&] { return count_of(out(), text) >= count; }, timeout);
}

bool server::wait_err(const std::string& text, std::chrono::milliseconds timeout, size_t count) {
  return wait_until([&] { return count_of(err(), text) >= count; }, timeout);
}

bool server::wait_queue_full(size_t from, std::chrono::milliseconds timeout, size_t min_reports) {
  size_t last = 0;
  auto last_change = std::chrono::steady_clock::now();
  return wait_until(
      [&] {
        const std::string text = out();
        // substr throws when the offset lies beyond the end, hence the check.
        const size_t n = count_of(from < text.size() ? text.substr(from) : "", "ll+, now ");
        const auto now = std::chrono::steady_clock::now();
        // Each new report restarts the quiet second. If the 100th report is seen at 3 s and no
        // more follow, the wait succeeds at about 4 s; with only 99 it runs into the timeout.
        if (n != last) {
          last = n;
          last_change = now;
          return false;
        }
        return n >= min_reports && now - last_change >= 1s;
      },
      timeout);
}

long server::status_field(const std::string& name) const {
  std::istringstream in(read_file("/proc/" + std::to_string(proc->pid()) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a name from matching a longer one. stol skips the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120; a field that does not start with a number makes it
    // throw.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

size_t server::open_descriptors() const {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(proc->pid()) + "/fd"))
    ++n;
  return n;
}

namespace {

// The server's socket descriptors and, for each, whether it is close-on-exec.
std::vector<std::pair<std::string, bool>> sockets_of(pid_t pid) {
  std::vector<std::pair<std::string, bool>> out;
  const std::string proc_dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc_dir + "/fd", ec)) {
    // A descriptor closed since the listing gives an empty target here and is skipped.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) != 0) continue;
    const std::string name = e.path().filename().string();
    std::istringstream info(read_file(proc_dir + "/fdinfo/" + name));
    bool cloexec = false;
    for (std::string line; std::getline(info, line);) {
      // "flags:" is octal; O_CLOEXEC is 02000000.
      if (line.rfind("flags:", 0) == 0)
        cloexec = (std::stol(line.substr(6), nullptr, 8) & 02000000) != 0;
    }
    out.emplace_back(name, cloexec);
  }
  return out;
}

}  // namespace

size_t server::socket_count() const {
  return sockets_of(proc->pid()).size();
}

std::vector<std::string> server::sockets_without_cloexec() const {
  std::vector<std::string> out;
  for (const auto& [fd, cloexec] : sockets_of(proc->pid()))
    if (!cloexec) out.push_back(fd);
  return out;
}

client::~client() {
  close_now();
}

void client::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void client::reset_now() {
  linger l{1, 0};
  // Has to precede the close: with a linger time of zero, close drops unsent data and sends a
  // reset instead of an orderly end.
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close_now();
}

bool client::connect_to(int port, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Every attempt takes a new socket, as one whose connect failed cannot be relied on for
        // another. Options set on the old one are lost, so set_receive_buffer belongs after
        // connect_to.
        close_now();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      },
      timeout);
}

std::vector<uint8_t> client::read_exact(size_t n, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got < n) {
    // The limit covers the whole read, not each piece: poll gets only what is left of it, and recv
    // runs only once there is something to report.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void client::send_bytes(const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program.
    const ssize_t r = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (r <= 0) return;
    at += static_cast<size_t>(r);
  }
}

void client::set_receive_buffer(int bytes) {
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace quenna_e2e
