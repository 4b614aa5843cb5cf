// The options that answer questions about the program, and the refusals that
// catch the usual mistakes of a new user before the radio is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helper.h"
#include "settings.h"

using namespace brisel;

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

// Help and version are answered at once: no frequency is needed, and what
// follows on the line is not read.
TEST(Answers, HelpAndVersion) {
  struct row {
    std::vector<std::string> words;  // input:
    bool help;                       // verify: the usage text, else the version
  };
  const row rows[] = {
      {{"-h"}, true},
      {{"--help"}, true},
      {{"--he"}, true},  // getopt_long takes an unambiguous abbreviation
      {{"-f", "100M", "-h", "-x"}, true},
      {{"-s", "5G", "-h"}, true},
      {{"-V"}, false},
      {{"--version"}, false},
      {{"-Vh"}, false},
      {{"out.raw", "--version"}, false},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    EXPECT_EQ(p.result.status, parse_status::answer) << joined(r.words);
    if (r.help) {
      EXPECT_EQ(p.result.message.rfind("brisel, a simple narrow band FM demodulator", 0), 0u);
      EXPECT_NE(p.result.message.find("\t[-h, --help"), std::string::npos);
    } else {
      EXPECT_EQ(p.result.message, "brisel " PROGRAM_VERSION "\n") << joined(r.words);
    }
  }
}

// Unknown options keep their answer: getopt's line, then the usage text.
TEST(Answers, UnknownOptionsStillGetTheUsage) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-x", "-h"}, {"--helpme"}, {"--", "-h"}, {"-f", "100M", "--verbose"}}) {
    parsed_line p = parse_words(words);
    // "--" ends the options: "-h" is then the output name of a line without -f.
    const parse_status expected = words[0] == "--" ? parse_status::error : parse_status::usage;
    EXPECT_EQ(p.result.status, expected) << joined(words);
  }
}

}  // namespace
