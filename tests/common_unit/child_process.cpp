/*
 * Starts the test child on two pipes with posix_spawn and talks to it line by line. start_child
 * fills in the pid and the parent's pipe ends, which read_line and wait then use against a
 * steady-clock deadline. A pid of -1 means there is nothing left to reap, so the destructor kills
 * only a child not yet waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace common_test {

child_process::~child_process() {
  if (input >= 0) ::close(input);
  if (output >= 0) ::close(output);
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the killed child, which would otherwise stay a zombie until the test program ends.
    waitpid(pid, &status, 0);
  }
}

std::optional<std::string> child_process::read_line(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines: after "a\nb\n" this call returns "a", and the next finds
    // "b" here without reading.
    const size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{output, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

void child_process::close_input() {
  if (input >= 0) ::close(input);
  // Keeps the destructor from closing a number that may by then belong to another file.
  input = -1;
}

std::optional<int> child_process::wait(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

bool start_child(child_process& c, const std::vector<std::string>& arguments, bool report_on_3,
                 const std::vector<int>& closed) {
  int to_child[2], from_child[2];
  // The dup2 copies lose O_CLOEXEC, so the child keeps only those and not stray pipe ends.
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  if (report_on_3) {
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 3);
    // Pipes of their own for 1 and 2, so that what the child holds there is
    // never the test's own (which may be /dev/null already).
    posix_spawn_file_actions_adddup2(&actions, to_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, to_child[1], STDERR_FILENO);
    // Actions run in the order added, so these closes must follow the dup2 calls that fill 0..2.
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, ending;
  sigemptyset(&none);
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
  // A child inherits the blocked mask and ignored signals of its parent, so both are reset.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &ending);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = {CHILD_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int result = posix_spawn(&c.pid, CHILD_PATH, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.input = to_child[1];
  c.output = from_child[0];
  // After a failed spawn the pid is unspecified, and the destructor would signal it.
  if (result != 0) c.pid = -1;
  return result == 0;
}

}  // namespace common_test
