// The option table, its failures and the usage text.
#include "quenna/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quenna {
namespace {

// Builds the argument vector a program gets from its caller and hands it to parse_command_line:
// the program name first, then the arguments, then a null pointer. The tests below pass only the
// arguments. args is taken by value, so the strings are writable copies that stay alive for the
// whole call. For {"-p", "80"} the count is 3 and argv has 4 entries.
parse_result parse(std::vector<std::string> args) {
  // The name goes in before any pointer is taken: an insertion moves the strings, and pointers
  // collected earlier would no longer be valid.
  args.insert(args.begin(), "quenna");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // argv[argc] is null by the C convention. The count passed below comes from args, so this entry
  // is not counted as an argument.
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Pins the default values as literals. The conversion test below builds its expected settings from
// a default server_settings, so it would not notice a changed default by itself.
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

// One row for each form of value. Eight fields are compared for every row, so a row also shows
// that its option leaves the other seven at their defaults or at what the row names.
TEST(Options, ValuesAreConverted) {
  struct option_case {
    std::vector<std::string> args;  // input
    server_settings expected;       // verify (defaults elsewhere)
  };
  // Starts from default settings, applies the row's change and returns the result, so a row names
  // just the fields that differ. The generic parameter lets each row pass its own lambda.
  auto with = [](auto change) {
    server_settings s;
    change(s);
    return s;
  };
  // Fractions are cut towards zero after scaling: -g 2.5 is 25 tenths, 0.05 is half a tenth and
  // gives 0, -3.27 is -32.7 and gives -32. Because of that cut, scaling has to be decimal-exact: a
  // binary product landing just under 128003000 would lose 1 Hz. The gain 214748364.7 gives
  // 2147483647, the largest signed 32-bit value.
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
      // The suffixes k, M and G; plain numbers keep their meaning.
      {{"-f", "145.5M"}, with([](auto& s) { s.frequency = 145500000; })},
      {{"-f", "2.4G"}, with([](auto& s) { s.frequency = 2400000000; })},
      {{"-f", "1000k"}, with([](auto& s) { s.frequency = 1000000; })},
      {{"-f", "1e6"}, with([](auto& s) { s.frequency = 1000000; })},
      {{"-f", "7.25G"}, with([](auto& s) { s.frequency = 7250000000; })},
      {{"-s", "2.048M"}, with([](auto& s) { s.sample_rate = 2048000; })},
      {{"-s", "8k"}, with([](auto& s) { s.sample_rate = 8000; })},
      {{"-s", "20M"}, with([](auto& s) { s.sample_rate = 20000000; })},
      {{"-s", "7813"}, with([](auto& s) { s.sample_rate = 7813; })},  // the lowest converted
      // Decimal-exact, as in brisel.
      {{"-f", "128.003M"}, with([](auto& s) { s.frequency = 128003000; })},
      {{"-f", "1.001M"}, with([](auto& s) { s.frequency = 1001000; })},
      {{"-f", "+100M"}, with([](auto& s) { s.frequency = 100000000; })},
      {{"-g", "214748364.7"}, with([](auto& s) { s.gain = 2147483647; })},
      {{"-d", "3"}, with([](auto& s) {
         // Digits set both the text and the index. The row after this one, c1f, sets the text
         // alone and leaves the index at 0.
         s.device = "3";
         s.device_index = 3;
       })},
      {{"-d", "c1f"}, with([](auto& s) { s.device = "c1f"; })},
      // A later option replaces an earlier one, even one that would be refused.
      {{"-f", "145.5", "-f", "145.5M"}, with([](auto& s) { s.frequency = 145500000; })},
      // Operands are ignored, and GNU getopt lets options follow them.
      {{"extra", "-p", "5000", "more"}, with([](auto& s) { s.listen_port = 5000; })},
      {{"-p", "65535"}, with([](auto& s) { s.listen_port = 65535; })},
      {{"-p", "1"}, with([](auto& s) { s.listen_port = 1; })},
      // -N takes no value: the option after it is read as usual.
      {{"-N"}, with([](auto& s) { s.convert_rates = false; })},
      {{"-N", "-s", "250k"}, with([](auto& s) {
         // The rate stays as typed, with or without -N. The settings hold the client's rate, not
         // the multiple at which the radio would capture it.
         s.convert_rates = false;
         s.sample_rate = 250000;
       })},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    // An assertion, since the settings of a refused line say nothing about conversion. It ends the
    // whole test, so rows after a refused one are not run; err_text shows the reason.
    ASSERT_TRUE(r.run) << r.err_text;
    EXPECT_EQ(r.settings.listen_address, c.expected.listen_address);
    EXPECT_EQ(r.settings.listen_port, c.expected.listen_port);
    EXPECT_EQ(r.settings.frequency, c.expected.frequency);
    EXPECT_EQ(r.settings.gain, c.expected.gain);
    EXPECT_EQ(r.settings.sample_rate, c.expected.sample_rate);
    EXPECT_EQ(r.settings.device_index, c.expected.device_index);
    // Compared as well as the index, because c1f and the default both have index 0 and differ only
    // here.
    EXPECT_EQ(r.settings.device, c.expected.device);
    EXPECT_EQ(r.settings.convert_rates, c.expected.convert_rates);
  }
}

// Options the parser doesn't know and options whose value is missing get the usage text. A good
// option earlier on the line doesn't help: -f 1e8 is complete, but the -s after it has no value.
TEST(Options, UsageForRefusedOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "100"}, {"-x"}, {"-q"}, {"-p"}, {"-f", "1e8", "-s"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const parse_result r = parse(args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    // The usage text goes to standard output even though the status is 1, and standard error stays
    // empty. Refused values, tested below, do the reverse.
    EXPECT_EQ(r.out_text, USAGE_TEXT);
    EXPECT_EQ(r.err_text, "");
  }
}

// The address must have all four numbers, so the short form 127.1 and names such as localhost are
// refused, as is IPv6. The port rows include 0 and 65536, the nearest values outside the range.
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
  // Each refusal must be the complete error text, with nothing on standard output. The value is
  // quoted as typed, so an empty one shows as two quotes side by side.
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, c.message);
    EXPECT_EQ(r.out_text, "");
  }
}

// Covers the split of -w into address and port, its effect on sharing, and the tighter limit it
// puts on the sample rate.
TEST(Options, ThePageAddressIsAnIpv4AddressAndAPort) {
  const parse_result ok = parse({"-w", "127.0.0.1:8073"});
  ASSERT_TRUE(ok.run) << ok.err_text;
  EXPECT_EQ(ok.settings.web_address, "127.0.0.1");
  EXPECT_EQ(ok.settings.web_port, 8073);
  // The page alone turns sharing on: clients is still 1 here, and the same defaults without -w,
  // two lines below, do not share.
  EXPECT_TRUE(shared_capture(ok.settings));
  EXPECT_EQ(ok.settings.clients, 1);
  EXPECT_FALSE(shared_capture(parse({}).settings));
  // The entries fail in different parts: no colon, an empty port, an empty address, a name, ports
  // just outside 1..65535, trailing text after the port, IPv6 with and without brackets, and
  // nothing at all.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":8073", "localhost:8073", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1:80x", "[::1]:8073", "::1:8073", ""}) {
    const parse_result r = parse({"-w", bad});
    EXPECT_EQ(r.exit_status, 1) << bad;
    EXPECT_EQ(r.err_text, "Invalid page address '" + std::string(bad) +
                              "': -w takes a dotted IPv4 address and a port 1..65535, as in "
                              "127.0.0.1:8073.\n");
  }
  // The page shares the capture, so its rate is one the radio takes as it is.
  const parse_result slow = parse({"-w", "127.0.0.1:8073", "-s", "1M"});
  // 1 MS/s is refused because of -w. For a client with its own capture, plan_rate would accept it,
  // with the radio at 2 MS/s and a factor of 2. The message says -c 1 because the number of
  // clients was left at its default.
  EXPECT_EQ(slow.exit_status, 1);
  EXPECT_EQ(slow.err_text,
            "Invalid sample rate 1000000 Hz for -c 1 with -w: the clients share one capture, "
            "which must be 2 to 20 MS/s.\n");
}

// The line is read from left to right and the first decisive option wins: -h before -x gives
// status 0, -x before -h gives status 1. Both print the same usage text, so only the status tells
// them apart. A longer word such as --helpme doesn't count as --help.
TEST(Options, HelpAndVersionAnswerOnStandardOutputWithStatusZero) {
  struct info_case {
    std::vector<std::string> args;  // input
    int status;                     // verify
    std::string out;
  };
  const std::string version = std::string("quenna ") + PROGRAM_VERSION + "\n";
  const info_case cases[] = {
      {{"-h"}, 0, USAGE_TEXT},
      {{"--help"}, 0, USAGE_TEXT},
      {{"-V"}, 0, version},
      {{"--version"}, 0, version},
      // The first of them answers, before any value is checked.
      {{"-p", "http", "-h"}, 0, USAGE_TEXT},
      {{"-V", "-h"}, 0, version},
      {{"-h", "-x"}, 0, USAGE_TEXT},
      {{"-x", "-h"}, 1, USAGE_TEXT},
      {{"--helpme"}, 1, USAGE_TEXT},
  };
  for (const info_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    // run is false although the status can be 0, so a caller must look at run, not at the status,
    // to decide whether to start.
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out_text, c.out);
    EXPECT_EQ(r.err_text, "");
  }
  // The rows above take the version from PROGRAM_VERSION and would follow any change to it. This
  // literal doesn't, so a new version number has to be entered here too.
  EXPECT_EQ(version, "quenna 0.2.0\n");
}

// A value must be read to its last character and fit its type, or the start-up ends. Wrapping
// would turn a bad value into a plausible one: the low 32 bits of 4294967297 are 1, and 3G read as
// a signed 32-bit number is -1294967296.
TEST(Options, NumbersThatDoNotReadOrFitAreRefusedNeverWrapped) {
  struct failure_case {
    std::vector<std::string> args;  // input
    std::string message;            // verify: one line on standard error
  };
  // Two endings of one sentence: this one closes the line, the next leaves it open for a
  // suggestion.
  const std::string scaled = "a number, optionally followed by k, M or G, is needed.\n";
  const std::string suggesting = "a number, optionally followed by k, M or G, is needed; ";
  // A suggestion appears where a small repair gives a usable value: MHz or m becomes M, a decimal
  // comma becomes a point. "  433.92" also gains an M, since 433 Hz would be out of the radio's
  // range. 1e400 is too large for a double and 1e30 only for a 64-bit integer, yet both read as
  // out of range. The gain -214748364.9 is -2147483649 tenths, one below the 32-bit minimum.
  const failure_case cases[] = {
      // 2^32 + 1234 used to listen on 1234.
      {{"-p", "4294968530"}, "Invalid listen port '4294968530': it must be 1..65535.\n"},
      {{"-p", "99999999999999999999"},
       "Invalid listen port '99999999999999999999': it must be 1..65535.\n"},
      {{"-p", "80x"}, "Invalid listen port '80x': it must be 1..65535.\n"},
      {{"-p", "8.5"}, "Invalid listen port '8.5': it must be 1..65535.\n"},
      {{"-p", ""}, "Invalid listen port '': it must be 1..65535.\n"},
      {{"-f", "145.5MHz"},
       "Invalid frequency '145.5MHz' for -f: " + suggesting + "did you mean 145.5M?\n"},
      {{"-f", "100m"}, "Invalid frequency '100m' for -f: " + suggesting + "did you mean 100M?\n"},
      {{"-f", "145,5M"},
       "Invalid frequency '145,5M' for -f: " + suggesting + "did you mean 145.5M?\n"},
      {{"-f", "  433.92"},
       "Invalid frequency '  433.92' for -f: " + suggesting + "did you mean 433.92M?\n"},
      {{"-f", "0x5F5E100"}, "Invalid frequency '0x5F5E100' for -f: " + scaled},
      {{"-f", "1kk"}, "Invalid frequency '1kk' for -f: " + scaled},
      {{"-f", "M"}, "Invalid frequency 'M' for -f: " + scaled},
      {{"-f", ""}, "Invalid frequency '' for -f: " + scaled},
      {{"-f", "nan"}, "Invalid frequency 'nan' for -f: " + scaled},
      {{"-f", "1e400"}, "Invalid frequency '1e400' for -f: it is out of range.\n"},
      {{"-f", "1e30"}, "Invalid frequency '1e30' for -f: it is out of range.\n"},
      {{"-s", "2M4"}, "Invalid sample rate '2M4' for -s: " + scaled},
      {{"-s", "inf"}, "Invalid sample rate 'inf' for -s: " + scaled},
      {{"-s", "22,05k"},
       "Invalid sample rate '22,05k' for -s: " + suggesting + "did you mean 22.05k?\n"},
      {{"-s", "-5"}, "Invalid sample rate '-5' for -s: it is out of range.\n"},
      // The rate used to keep the low 32 bits of the number, read as signed.
      {{"-s", "4294967297"}, "Invalid sample rate '4294967297' for -s: it is out of range.\n"},
      {{"-s", "3G"}, "Invalid sample rate '3G' for -s: it is out of range.\n"},
      {{"-s", "-3G"}, "Invalid sample rate '-3G' for -s: it is out of range.\n"},
      {{"-g", "2.5dB"}, "Invalid gain '2.5dB' for -g: a number of dB is needed.\n"},
      {{"-g", "10k"}, "Invalid gain '10k' for -g: a number of dB is needed.\n"},
      {{"-g", "x"}, "Invalid gain 'x' for -g: a number of dB is needed.\n"},
      {{"-g", "2,5"}, "Invalid gain '2,5' for -g: a number of dB is needed; did you mean 2.5?\n"},
      {{"-g", "1e9"}, "Invalid gain '1e9' for -g: it is out of range.\n"},
      {{"-g", "-214748364.9"}, "Invalid gain '-214748364.9' for -g: it is out of range.\n"},
      {{"-d", ""}, "Invalid device '' for -d: an index, a serial number or list is needed.\n"},
      // An index is digits only, as in brisel: +1 used to open radio 1.
      {{"-d", "+1"}, "Invalid device '+1' for -d: an index, a serial number or list is needed.\n"},
      {{"-d", " 1"}, "Invalid device ' 1' for -d: an index, a serial number or list is needed.\n"},
      {{"-p", " 80"}, "Invalid listen port ' 80': it must be 1..65535.\n"},
      // The first family with a refusal speaks: listening, then tuning.
      {{"-f", "x", "-p", "0"}, "Invalid listen port '0': it must be 1..65535.\n"},
      {{"-s", "x", "-f", "y"}, "Invalid frequency 'y' for -f: " + scaled},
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

// These values read as numbers but lie outside the radio's range. The message gives the frequency
// in whole hertz, while the suggestion keeps the text as typed: 145.5 is reported as 145 Hz and
// suggested as 145.5M.
TEST(Options, FrequenciesOutsideTheRadiosRangeAreRefusedWithASuggestion) {
  struct range_case {
    std::string frequency;  // input: -f
    std::string message;    // verify: one line on standard error
  };
  // Stops before the punctuation, because a row goes on with either a suggestion or a full stop.
  const std::string range = " Hz is outside the radio's range (1 MHz to 7.25 GHz)";
  // M is tried first. 8000M would be 8 GHz, too high, so 8000k, which is 8 MHz, is offered; 0.9M
  // is 900 kHz, too low, so 0.9G is. 7250M is exactly the upper limit and still fits, 7251M does
  // not. A typed k can be replaced by M, but a typed M or G is left alone: 0.5M gets no hint
  // although 0.5G would be in range.
  const range_case cases[] = {
      {"145.5", "Frequency 145" + range + "; did you mean 145.5M?\n"},
      {"145.5k", "Frequency 145500" + range + "; did you mean 145.5M?\n"},
      // M is preferred; where it misses, the suffix that fits.
      {"8000", "Frequency 8000" + range + "; did you mean 8000k?\n"},
      {"999999.9", "Frequency 999999" + range + "; did you mean 999999.9k?\n"},
      {"0.9", "Frequency 0" + range + "; did you mean 0.9G?\n"},
      {"1", "Frequency 1" + range + "; did you mean 1M?\n"},
      {"7250", "Frequency 7250" + range + "; did you mean 7250M?\n"},
      {"7251", "Frequency 7251" + range + "; did you mean 7251k?\n"},
      // No suffix helps, or the one typed is no slip: no suggestion.
      {"8G", "Frequency 8000000000" + range + ".\n"},
      {"0.5M", "Frequency 500000" + range + ".\n"},
      {"0", "Frequency 0" + range + ".\n"},
      {"7250000001", "Frequency 7250000001" + range + ".\n"},
      {"-100M", "Frequency -100000000" + range + ".\n"},
      {"0.0001", "Frequency 0" + range + ".\n"},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.frequency);
    const parse_result r = parse({"-f", c.frequency});
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err_text, c.message);
    EXPECT_EQ(r.out_text, "");
  }
}

// quenna's own checks of a rate: what it would refuse a client it refuses to
// start with, before it listens, rather than serve at another rate.
TEST(Options, RatesTheServerCannotServeEndTheStartUp) {
  struct rate_case {
    std::vector<std::string> args;  // input
    std::string message;            // verify: "" = served
  };
  const std::string radio = " Hz: the radio takes 2 to 20 MS/s.\n";
  // 7813 is the lowest converted rate because 256, the largest factor, gives 7813 x 256 = 2000128,
  // while 7812 x 256 = 1999872 falls short of 2 MS/s. 2147483647 still reads as a number, so its
  // refusal comes from the rate check and not from the out-of-range message. In the last row both
  // values are bad, and one message is given.
  const rate_case cases[] = {
      {{"-s", "0"}, "Refusing sample rate 0" + radio},
      {{"-s", "25M"}, "Refusing sample rate 25000000" + radio},
      {{"-s", "20000001"}, "Refusing sample rate 20000001" + radio},
      {{"-s", "2147483647"}, "Refusing sample rate 2147483647" + radio},
      {{"-s", "7812"}, "Refusing sample rate 7812 Hz: quenna converts rates down to 7813 Hz.\n"},
      {{"-N", "-s", "0"}, "Refusing sample rate 0" + radio},
      // Without conversion a low rate goes to the radio, which answers for it.
      {{"-N", "-s", "7812"}, ""},
      {{"-s", "7813"}, ""},
      // A later -s replaces a refused one; the frequency speaks first.
      {{"-s", "0", "-s", "2M"}, ""},
      {{"-s", "0", "-f", "145.5"},
       "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz); did you mean "
       "145.5M?\n"},
  };
  for (const rate_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const parse_result r = parse(c.args);
    // An empty message stands for a rate that is served, so run and the status are both derived
    // from it.
    EXPECT_EQ(r.run, c.message.empty());
    EXPECT_EQ(r.exit_status, c.message.empty() ? 0 : 1);
    EXPECT_EQ(r.err_text, c.message);
    EXPECT_EQ(r.out_text, "");
  }
}

// A leading plus sign is accepted, but a space on either side, hexadecimal and an empty text are
// not. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it tests
// overflow in the reading itself and not just the range check.
TEST(Numbers, IntegersMustFitTheirRange) {
  struct integer_case {
    const char* text;  // input, read within 1..65535
    bool ok;           // verify
    long value;
  };
  const integer_case cases[] = {
      {"1", true, 1},     {"65535", true, 65535},   {"+80", true, 80},
      {" 80", false, 0},  {"0", false, 0},          {"65536", false, 0},
      {"-1", false, 0},   {"4294968530", false, 0}, {"80 ", false, 0},
      {"0x50", false, 0}, {"", false, 0},           {"9223372036854775808", false, 0},
  };
  for (const integer_case& c : cases) {
    SCOPED_TRACE(c.text);
    // -1 lies outside 1..65535, so it shows whether read_integer wrote to v. A refusal must leave
    // v as it was; the 0 in the refused rows is not compared.
    long v = -1;
    EXPECT_EQ(read_integer(c.text, 1, 65535, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : -1);
  }
}

// The gain arrives in tenths of dB and both amplifiers get that number as whole dB: -g 4.1 is 41,
// one more than the LNA's 40. The text follows the error names it is given, not the limits: at 63
// only the VGA is named, because the LNA's name is null.
TEST(Messages, GainRefusalNamesTheErrorsAndTheSteps) {
  const std::string steps =
      "; it accepts LNA 0 to 40 dB in steps of 8 and VGA 0 to 62 dB in steps of 2.\n";
  const std::string tenths = ", which gives both gains its value in tenths of dB";
  struct gain_case {
    int32_t gain;     // input: tenths of dB, as -g gives them
    const char* lna;  // input: the library's error names, null if accepted
    const char* vga;
    std::string refused;  // verify: the line up to the option
    // The value divided by ten, with one decimal kept: 100 gives 10.0. For -5 the integer part is
    // 0, which has no sign of its own, so the minus must be written separately to get -0.5.
    std::string option;   // verify: -g as the user may have written it
  };
  const gain_case cases[] = {
      {41, "invalid parameter", nullptr, "LNA gain 41 dB (invalid parameter)", "4.1"},
      {63, nullptr, "invalid parameter", "VGA gain 63 dB (invalid parameter)", "6.3"},
      {100, "invalid parameter", "USB error",
       "LNA gain 100 dB (invalid parameter) and VGA gain 100 dB (USB error)", "10.0"},
      {-32, "invalid parameter", "invalid parameter",
       "LNA gain -32 dB (invalid parameter) and VGA gain -32 dB (invalid parameter)", "-3.2"},
      {-5, "invalid parameter", nullptr, "LNA gain -5 dB (invalid parameter)", "-0.5"},
  };
  for (const gain_case& c : cases) {
    SCOPED_TRACE(c.gain);
    EXPECT_EQ(gain_refusal_text(c.gain, c.lna, c.vga),
              "WARNING: The radio refused " + c.refused + " from -g " + c.option + tenths + steps);
    // The same sentence ends the start-up: no WARNING and no end of line.
    std::string reason = "The radio refused " + c.refused + " from -g " + c.option + tenths + steps;
    // steps ends with the line end, which the start-up reason must not have.
    reason.pop_back();
    EXPECT_EQ(gain_refusal_reason(c.gain, c.lna, c.vga), reason);
  }
}

// The other tests compare with USAGE_TEXT itself and would pass whatever it said. This one holds
// the full text, tabs and line ends included, so a changed option or default in the usage must be
// changed here as well.
TEST(Options, UsageTextByteForByte) {
  EXPECT_STREQ(USAGE_TEXT,
               "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
               "Usage:\t[-a listen address]\n"
               "\t[-p listen port (default: 1234)]\n"
               "\t[-f frequency to tune to [Hz]]\n"
               "\t[-g gain (default: 0 for auto)]\n"
               "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
               "\t[-d device index (default: 0)]\n"
               "\t[-N no conversion: pass the client's rate to the radio]\n"
               "\t[-c clients served at once, each on its own channel (default: 1, at most 64)]\n"
               "\t[-w address:port of the live page, e.g. 127.0.0.1:8073 (default: off)]\n");
}

}  // namespace
}  // namespace quenna
