#include "e2e_helpers.h"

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

std::string call_name(const std::string& line) {
  return line.substr(0, line.find(" = "));
}

bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

}  // namespace e2e
