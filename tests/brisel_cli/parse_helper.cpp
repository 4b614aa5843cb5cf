#include "parse_helper.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

parsed_line parse_words(const std::vector<std::string>& words) {
  parsed_line p;
  p.state = std::make_unique<brisel::receiver_settings>();
  brisel::reset_receiver_state(*p.state);
  // getopt permutes argv, so it gets its own copies of the words.
  std::vector<std::string> storage{"brisel"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* messages = open_memstream(&buffer, &size);
  optind = 0;  // glibc starts over, and reads POSIXLY_CORRECT again
  p.result = brisel::parse_command_line(*p.state, p.radio, static_cast<int>(storage.size()),
                                        argv.data(), messages);
  std::fclose(messages);
  p.warnings.assign(buffer, size);
  std::free(buffer);
  return p;
}
