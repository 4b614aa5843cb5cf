// The option table, its failures and the usage text.
#include "quenna/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quenna {
namespace {

parse_result parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quenna");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(Options, Defaults) {
  const parse_result r = parse({});
  ASSERT_TRUE(r.run);
  EXPECT_EQ(r.settings.listen_address, "127.0.0.1");
  EXPECT_EQ(r.settings.listen_port, 1234);
  EXPECT_EQ(r.settings.frequency, 100000000);
  EXPECT_EQ(r.settings.gain, 0);
  EXPECT_EQ(r.settings.sample_rate, 2048000);
  EXPECT_EQ(r.settings.device_index, 0);
}

TEST(Options, ValuesAreConverted) {
  struct option_case {
    std::vector<std::string> args;  // input
    server_settings expected;       // verify (defaults elsewhere)
  };
  auto with = [](auto change) {
    server_settings s;
    change(s);
    return s;
  };
  const option_case cases[] = {
      {{"-a", "0.0.0.0", "-p", "4000"}, with([](auto& s) {
         s.listen_address = "0.0.0.0";
         s.listen_port = 4000;
       })},
      {{"-f", "433.92e6"}, with([](auto& s) { s.frequency = 433920000; })},
      // Beyond 2^31 - 1: 64-bit, unchanged.
      {{"-f", "2592000000"}, with([](auto& s) { s.frequency = 2592000000; })},
      {{"-f", "5.9e9"}, with([](auto& s) { s.frequency = 5900000000; })},
      {{"-f", "100000000.9"}, with([](auto& s) { s.frequency = 100000000; })},
      // Gain in tenths of dB, truncated.
      {{"-g", "2.5"}, with([](auto& s) { s.gain = 25; })},
      {{"-g", "0.05"}, with([](auto& s) { s.gain = 0; })},
      {{"-g", "-3.27"}, with([](auto& s) { s.gain = -32; })},
      {{"-s", "10e6"}, with([](auto& s) { s.sample_rate = 10000000; })},
      // The rate keeps the low 32 bits of the 64-bit value, read as signed.
      {{"-s", "4294967297"}, with([](auto& s) { s.sample_rate = 1; })},
      {{"-s", "3000000000"}, with([](auto& s) { s.sample_rate = -1294967296; })},
      {{"-d", "3"}, with([](auto& s) { s.device_index = 3; })},
      // Operands are ignored, and GNU getopt lets options follow them.
      {{"extra", "-p", "5000", "more"}, with([](auto& s) { s.listen_port = 5000; })},
      {{"-p", "65535"}, with([](auto& s) { s.listen_port = 65535; })},
      {{"-p", "1"}, with([](auto& s) { s.listen_port = 1; })},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    ASSERT_TRUE(r.run) << r.err_text;
    EXPECT_EQ(r.settings.listen_address, c.expected.listen_address);
    EXPECT_EQ(r.settings.listen_port, c.expected.listen_port);
    EXPECT_EQ(r.settings.frequency, c.expected.frequency);
    EXPECT_EQ(r.settings.gain, c.expected.gain);
    EXPECT_EQ(r.settings.sample_rate, c.expected.sample_rate);
    EXPECT_EQ(r.settings.device_index, c.expected.device_index);
  }
}

TEST(Options, UsageForRefusedOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "100"}, {"-x"}, {"-q"}, {"-p"}, {"-f", "1e8", "-s"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const parse_result r = parse(args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out_text, USAGE_TEXT);
    EXPECT_EQ(r.err_text, "");
  }
}

TEST(Options, ListenAddressAndPortMustBeUsable) {
  struct failure_case {
    std::vector<std::string> args;  // input
    std::string message;            // verify: one line on standard error
  };
  const failure_case cases[] = {
      {{"-a", "localhost"},
       "Invalid listen address 'localhost': a dotted IPv4 address is needed.\n"},
      {{"-a", "127.1"}, "Invalid listen address '127.1': a dotted IPv4 address is needed.\n"},
      {{"-a", "256.0.0.1"},
       "Invalid listen address '256.0.0.1': a dotted IPv4 address is needed.\n"},
      {{"-a", "::1"}, "Invalid listen address '::1': a dotted IPv4 address is needed.\n"},
      {{"-a", ""}, "Invalid listen address '': a dotted IPv4 address is needed.\n"},
      {{"-p", "70000"}, "Invalid listen port '70000': it must be 1..65535.\n"},
      {{"-p", "65536"}, "Invalid listen port '65536': it must be 1..65535.\n"},
      {{"-p", "0"}, "Invalid listen port '0': it must be 1..65535.\n"},
      {{"-p", "-1"}, "Invalid listen port '-1': it must be 1..65535.\n"},
      {{"-p", "http"}, "Invalid listen port 'http': it must be 1..65535.\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, c.message);
    EXPECT_EQ(r.out_text, "");
  }
}

TEST(Options, UsageTextByteForByte) {
  EXPECT_STREQ(USAGE_TEXT,
               "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
               "Usage:\t[-a listen address]\n"
               "\t[-p listen port (default: 1234)]\n"
               "\t[-f frequency to tune to [Hz]]\n"
               "\t[-g gain (default: 0 for auto)]\n"
               "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
               "\t[-d device index (default: 0)]\n");
}

TEST(Options, TruncationHasNoUndefinedCasts) {
  EXPECT_EQ(truncate_to_int64(2.9), 2);
  EXPECT_EQ(truncate_to_int64(-2.9), -2);
  EXPECT_EQ(truncate_to_int64(1e300), INT64_MAX);
  EXPECT_EQ(truncate_to_int64(-1e300), INT64_MIN);
  EXPECT_EQ(truncate_to_int64(std::nan("")), 0);
}

}  // namespace
}  // namespace quenna
