/*
 * Builds brisel's arguments and environment from a test's folder and runs it to its end, or keeps
 * quenna up as a radio server. Tests that signal brisel midway pass argv() and env() to a process
 * of their own. Either way env() names the log that calls() reads back, so calls() follows a run.
 */
#include "e2e_helpers.h"

#include <gtest/gtest.h>

namespace e2e {

std::vector<std::string> brisel_test_dir::argv(const std::vector<std::string>& words) const {
  std::vector<std::string> a{testsupport::brisel_path()};
  a.insert(a.end(), words.begin(), words.end());
  return a;
}

testsupport::env_list brisel_test_dir::env(const testsupport::env_list& extra) const {
  testsupport::env_list e{{"VRADIO_LOG", log}};
  e.insert(e.end(), extra.begin(), extra.end());
  return testsupport::radio_env(e);
}

testsupport::run_result brisel_test_dir::run(const std::vector<std::string>& words,
                                             const testsupport::env_list& extra,
                                             std::chrono::milliseconds timeout) const {
  return testsupport::run(argv(words), env(extra), timeout, stdout_file);
}

std::vector<std::string> brisel_test_dir::calls() const {
  return testsupport::radio_calls(testsupport::read_lines(log));
}

quenna_server::quenna_server(const std::string& source) {
  // Another test may take the free port first; the next one is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = testsupport::free_port();
    proc = std::make_unique<testsupport::process>(
        std::vector<std::string>{testsupport::quenna_path(), "-N", "-p", std::to_string(port), "-f",
                                 "90M"},
        testsupport::radio_env({{"VRADIO_SOURCE", source}}), dir.file("out"), dir.file("err"));
    // An early exit, as when the port is taken, ends the wait at once instead of after 60 s.
    testsupport::wait_until(
        [&] { return !proc->running() || proc->out().find("listening...") != std::string::npos; },
        60s);
    // After five failed attempts proc holds an exited process, so tests check running() first.
    if (proc->running()) return;
  }
}

quenna_server::~quenna_server() {
  const std::string errors = proc->err();
  if (errors.find("Sanitizer") != std::string::npos) ADD_FAILURE() << errors;
  proc->kill();
  proc->wait_for(10s);
}

std::string call_name(const std::string& line) {
  // "hackrf_close() = 0" gives "hackrf_close()"; a line without " = " comes back whole, since find
  // then returns npos.
  return line.substr(0, line.find(" = "));
}

bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    // Stepping past the match prevents overlap: "aa" twice is not found in "aaa".
    at += part.size();
  }
  return true;
}

}  // namespace e2e
