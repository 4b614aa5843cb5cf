// Runs common_unit_child with pipes to its input and from its output, and
// waits for it with generous bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace common_test {

struct child_process {
  pid_t pid = -1;
  int input = -1;   // the child's standard input
  int output = -1;  // what the child reports on
  std::string pending;

  child_process() = default;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  // Kills a child still running.
  ~child_process();

  // The next whole line, without its newline; nullopt at the end of the output
  // or after the timeout.
  std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(60));
  void close_input();
  // The wait status once the child ended; nullopt after the timeout.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(60));
};

// The child with these arguments, its signal mask empty and the ending
// signals at their default action. With report_on_3 it reports on
// descriptor 3; its descriptors 0..2 are then pipes of their own, except
// those in closed, which it gets closed. Otherwise it reports on standard
// output.
bool start_child(child_process& c, const std::vector<std::string>& arguments,
                 bool report_on_3 = false, const std::vector<int>& closed = {});

}  // namespace common_test
