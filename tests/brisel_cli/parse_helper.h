// Runs the command-line parser on a list of words as the program would see
// them, capturing the warnings it prints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "receiver_settings.h"
#include "settings.h"

struct parsed_line {
  std::unique_ptr<brisel::receiver_settings> state;  // on the heap
  brisel::radio_settings radio;
  brisel::parse_result result;
  std::string warnings;
};

parsed_line parse_words(const std::vector<std::string>& words);
