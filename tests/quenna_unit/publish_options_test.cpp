// -z FREQ,RATE,ENDPOINT: the channels published on ZeroMQ, read and checked
// against the capture before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenna/settings.h"

namespace quenna {
namespace {

// Takes the arguments without the program name and builds an argv from them. The vector is a copy
// of its own, which gives the parser writable strings and leaves the caller's list as it was, so a
// row can still be printed after parsing.
parse_result parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quenna");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(PublishOptions, ChannelsAreReadInOrderAndShareTheCapture) {
  // input: two channels, an endpoint with its own commas and colons, -c 1.
  const parse_result r =
      parse({"-f", "434.2M", "-s", "4M", "-z", "433.92M,250k,tcp://127.0.0.1:5601", "-z",
             "434500000,1.024M,ipc:///tmp/a,b", "-c", "1"});
  ASSERT_TRUE(r.run) << r.err_text;
  const auto& p = r.settings.published;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].frequency, 433920000);
  EXPECT_EQ(p[0].rate, 250000);
  EXPECT_EQ(p[0].endpoint, "tcp://127.0.0.1:5601");
  // The argument is also kept as typed; the refusals in the next test quote it in that form.
  EXPECT_EQ(p[0].text, "433.92M,250k,tcp://127.0.0.1:5601");
  EXPECT_EQ(p[1].frequency, 434500000);
  EXPECT_EQ(p[1].rate, 1024000);
  EXPECT_EQ(p[1].endpoint, "ipc:///tmp/a,b");
  // verify: any -z makes the capture the operator's, also with one client.
  EXPECT_TRUE(shared_capture(r.settings));
  // With no arguments there is one client and no channel, and the capture is not shared.
  EXPECT_FALSE(shared_capture(parse({}).settings));

  // The band's edges at 4 MS/s and 250 kS/s: centres within +-1.475 MHz.
  for (const char* edge : {"98.525M", "101.475M"}) {
    SCOPED_TRACE(edge);
    EXPECT_TRUE(parse({"-f", "100M", "-s", "4M", "-z", std::string(edge) + ",250k,tcp://x"}).run);
  }
  // 64 channels are allowed.
  std::vector<std::string> many = {"-s", "20M"};
  // All 64 are the same, so neither a repeated frequency nor a repeated endpoint is a reason to
  // refuse. The "*" asks ZeroMQ for a free port.
  for (int i = 0; i < 64; ++i) many.insert(many.end(), {"-z", "100M,250k,tcp://127.0.0.1:*"});
  const parse_result all = parse(many);
  ASSERT_TRUE(all.run) << all.err_text;
  EXPECT_EQ(all.settings.published.size(), 64u);
}

// Each row has to fail for the reason it names, so the rest of its line is kept valid where an
// earlier check could answer first. The shape of the argument comes first, then its numbers, then
// the fit with the capture. That is why a rate of 0 is called out of range, while 999 is a
// readable rate that a channel does not take.
TEST(PublishOptions, ChannelsThatCannotBeServedEndWithStatusOne) {
  struct failure_case {
    std::vector<std::string> args;  // input
    std::string message;            // verify: the line on standard error
  };
  // Begins with the closing quote, so that each row adds only the argument as it was typed.
  const std::string form =
      "' for -z: FREQUENCY,RATE,ENDPOINT is needed, for example "
      "433.92M,250k,tcp://127.0.0.1:5601.\n";
  const std::string scaled = "a number, optionally followed by k, M or G, is needed.\n";
  // The far-off row tries the arithmetic of the band check: -9e18 still fits a signed 64-bit
  // integer and must be reported as outside the band, whereas 1e30 does not fit and is turned down
  // as a number.
  const failure_case cases[] = {
      {{"-z", "433.92M"}, "Invalid channel '433.92M" + form},
      {{"-z", "433.92M,250k"}, "Invalid channel '433.92M,250k" + form},
      {{"-z", "433.92M,250k,"}, "Invalid channel '433.92M,250k," + form},
      {{"-z", ""}, "Invalid channel '" + form},
      {{"-z", "433.92MHz,250k,tcp://x"},
       "Invalid channel frequency '433.92MHz' for -z: a number, optionally followed by k, M or G, "
       "is needed; did you mean 433.92M?\n"},
      {{"-z", ",250k,tcp://x"}, "Invalid channel frequency '' for -z: " + scaled},
      {{"-z", "1e30,250k,tcp://x"},
       "Invalid channel frequency '1e30' for -z: it is out of range.\n"},
      {{"-z", "100M,fast,tcp://x"}, "Invalid channel rate 'fast' for -z: " + scaled},
      {{"-z", "100M,0,tcp://x"}, "Invalid channel rate '0' for -z: it is out of range.\n"},
      {{"-z", "100M,-250k,tcp://x"}, "Invalid channel rate '-250k' for -z: it is out of range.\n"},
      {{"-s", "4M", "-z", "100M,999,tcp://x"},
       "Channel '100M,999,tcp://x' of -z: a rate of 999 Hz is refused: a channel takes 1000 to "
       "3200000 Hz (0.8 x the capture's 4000000).\n"},
      {{"-s", "4M", "-z", "100M,3200001,tcp://x"},
       "Channel '100M,3200001,tcp://x' of -z: a rate of 3200001 Hz is refused: a channel takes "
       "1000 to 3200000 Hz (0.8 x the capture's 4000000).\n"},
      // One hertz beyond the usable band, on either side, and far beyond it.
      {{"-f", "100M", "-s", "4M", "-z", "101475001,250k,tcp://x"},
       "Channel '101475001,250k,tcp://x' of -z does not fit in the usable band of the capture at "
       "100000000 Hz, 4000000 Hz wide: at 250000 Hz its centre must lie from 98525000 to "
       "101475000 Hz.\n"},
      {{"-f", "100M", "-s", "4M", "-z", "98524999,250k,tcp://x"},
       "Channel '98524999,250k,tcp://x' of -z does not fit in the usable band of the capture at "
       "100000000 Hz, 4000000 Hz wide: at 250000 Hz its centre must lie from 98525000 to "
       "101475000 Hz.\n"},
      {{"-f", "100M", "-s", "4M", "-z", "-9e18,250k,tcp://x"},
       "Channel '-9e18,250k,tcp://x' of -z does not fit in the usable band of the capture at "
       "100000000 Hz, 4000000 Hz wide: at 250000 Hz its centre must lie from 98525000 to "
       "101475000 Hz.\n"},
      // The capture rule of the shared capture holds for -z too.
      {{"-s", "1M", "-z", "100M,250k,tcp://x"},
       "Invalid sample rate 1000000 Hz for -z: the published channels share one capture, which "
       "must be 2 to 20 MS/s.\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    // A refusal goes to the error text alone; nothing may reach standard output.
    EXPECT_EQ(r.out_text, "");
    EXPECT_EQ(r.err_text, c.message);
  }
  std::vector<std::string> too_many = {"-s", "20M"};
  // Each of these channels would be accepted by itself, which leaves the count, one above the
  // limit, as the only reason to refuse.
  for (int i = 0; i < 65; ++i) too_many.insert(too_many.end(), {"-z", "100M,250k,tcp://x"});
  const parse_result r = parse(too_many);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err_text, "Too many channels for -z: 65 given, at most 64.\n");
}

}  // namespace
}  // namespace quenna
