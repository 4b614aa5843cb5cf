// Running brisel on the virtual radio, one temporary folder per test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace e2e {

using namespace std::chrono_literals;

// Samples per 262144-byte block at the default 24 kHz: 131072 pairs / 42,
// carrying the remainder over, so a block gives 3120 or 3121.
constexpr int PAIRS_PER_BLOCK = 131072;
constexpr int DEFAULT_INPUT_OVERSAMPLING = 42;
// Samples written for the first n blocks at the defaults.
inline int samples_after_blocks(int n) {
  return n * PAIRS_PER_BLOCK / DEFAULT_INPUT_OVERSAMPLING;
}

struct brisel_test_dir {
  testsupport::temp_dir dir;
  std::string log = dir.file("radio.log");
  std::string out = dir.file("out.raw");
  std::string err = dir.file("stderr");
  std::string stdout_file = dir.file("stdout");

  std::vector<std::string> argv(const std::vector<std::string>& words) const;
  // The environment that loads the virtual radio with its call log here.
  testsupport::env_list env(const testsupport::env_list& extra) const;
  // Runs brisel to its end; standard output goes to stdout_file.
  testsupport::run_result run(const std::vector<std::string>& words,
                              const testsupport::env_list& extra,
                              std::chrono::milliseconds timeout = 60s) const;
  std::vector<std::string> calls() const;
};

// quenna on its own port and the virtual radio with the given source; -N hands
// brisel's rate to the radio unchanged, so the radio delivers what it delivers
// to a local brisel. Killed when the record goes; a sanitizer's report in its
// standard error fails the test.
struct quenna_server {
  testsupport::temp_dir dir;
  int port = 0;
  std::unique_ptr<testsupport::process> proc;

  explicit quenna_server(const std::string& source);
  ~quenna_server();
};

// The part of a call log line before " = result".
std::string call_name(const std::string& line);

// True when the parts appear in the text in this order, without overlap.
bool in_order(const std::string& text, const std::vector<std::string>& parts);

}  // namespace e2e
