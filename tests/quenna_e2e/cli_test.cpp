// The command line as a user meets it: help and version, choosing one of
// several radios, and the mistakes that are refused or warned about.
#include <gtest/gtest.h>

#include <thread>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// Compared byte for byte with standard output, both for the help options and for an option that is
// not known, so a change to the program's help text, tabs and line ends included, has to be made
// here too.
const std::string USAGE =
    "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
    "Usage:\t[-a listen address]\n"
    "\t[-p listen port (default: 1234)]\n"
    "\t[-f frequency to tune to [Hz]]\n"
    "\t[-g gain (default: 0 for auto)]\n"
    "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
    "\t[-d device index (default: 0)]\n"
    "\t[-N no conversion: pass the client's rate to the radio]\n"
    "\t[-c clients served at once, each on its own channel (default: 1, at most 64)]\n"
    "\t[-w address:port of the live page, e.g. 127.0.0.1:8073 (default: off)]\n";

// Three radios; the last two share the tail 1e5f.
const std::string SERIAL_0 = "0000000000000000088869dc2d8c1c1f";
const std::string SERIAL_1 = "00000000000000000000000000001e5f";
// One digit more than the shared tail decides: a1e5f fits this serial alone, 01e5f fits SERIAL_1
// alone, and plain 1e5f is refused because it fits both. Changing either serial's last five digits
// would undo those cases.
const std::string SERIAL_2 = "000000000000000000000000000a1e5f";
// The order matters, since a radio's place in this list is the index that -d list prints and that
// -d 0 to -d 2 select.
const std::string THREE_RADIOS = SERIAL_0 + "," + SERIAL_1 + "," + SERIAL_2;

// Each row is a complete run of the program that has to end by itself, judged by its exit status
// and by both output streams separately. An error must leave standard output empty, while a
// listing that finds no radio still ends with status 0.
TEST(CommandLine, AnswersAndRefusalsBeforeAnyServing) {
  // An empty out or err is an expectation too: that stream must stay silent. An empty radio list
  // leaves the virtual radio at its defaults, which the "list of one" row shows to be a single
  // device with SERIAL_0.
  struct cli_case {
    const char* name;
    std::vector<std::string> args;  // input
    env_list radio;
    int status;       // verify
    std::string out;  // standard output, exactly
    std::string err;  // standard error, exactly (getopt's own words are not checked)
    // Set for rows where getopt prints its own message, whose wording belongs to the C library.
    // For these, err is not compared; the run just has to say something on standard error.
    bool getopt_complains = false;
  };
  const std::string range = " Hz is outside the radio's range (1 MHz to 7.25 GHz)";
  // The wrapping rows use numbers that would look valid after being cut to 32 bits: 4294968530 is
  // 2^32 + 1234, which would become the default port, and 4294967297 is 2^32 + 1. They must be
  // refused on their full value. A frequency of 145.5 without a suffix is a valid number, so it is
  // reported as 145 Hz and out of range, whereas 145.5MHz and 145,5M fail as numbers.
  const cli_case cases[] = {
      {"-h", {"-h"}, {}, 0, USAGE, ""},
      {"--help", {"--help"}, {}, 0, USAGE, ""},
      {"-V", {"-V"}, {}, 0, "quenna 0.2.0\n", ""},
      {"--version", {"--version"}, {}, 0, "quenna 0.2.0\n", ""},
      {"unknown option", {"-q"}, {}, 1, USAGE, "", true},
      {"unknown long option", {"--frequency", "1"}, {}, 1, USAGE, "", true},
      {"port that wrapped to 1234",
       {"-p", "4294968530"},
       {},
       1,
       "",
       "Invalid listen port '4294968530': it must be 1..65535.\n"},
      {"frequency without suffix",
       {"-f", "145.5"},
       {},
       1,
       "",
       "Frequency 145" + range + "; did you mean 145.5M?\n"},
      {"frequency with a unit",
       {"-f", "145.5MHz"},
       {},
       1,
       "",
       "Invalid frequency '145.5MHz' for -f: a number, optionally followed by k, M or G, is "
       "needed; did you mean 145.5M?\n"},
      {"frequency with a decimal comma",
       {"-f", "145,5M"},
       {},
       1,
       "",
       "Invalid frequency '145,5M' for -f: a number, optionally followed by k, M or G, is "
       "needed; did you mean 145.5M?\n"},
      {"gain that is no number",
       {"-g", "x"},
       {},
       1,
       "",
       "Invalid gain 'x' for -g: a number of dB is needed.\n"},
      {"rate with trailing text",
       {"-s", "2M4"},
       {},
       1,
       "",
       "Invalid sample rate '2M4' for -s: a number, optionally followed by k, M or G, is "
       "needed.\n"},
      {"rate that wrapped",
       {"-s", "4294967297"},
       {},
       1,
       "",
       "Invalid sample rate '4294967297' for -s: it is out of range.\n"},
      // A rate the server would refuse a client: no serving at another rate.
      {"rate of 0",
       {"-s", "0"},
       {},
       1,
       "",
       "Refusing sample rate 0 Hz: the radio takes 2 to 20 MS/s.\n"},
      {"rate above the radio's",
       {"-s", "25M"},
       {},
       1,
       "",
       "Refusing sample rate 25000000 Hz: the radio takes 2 to 20 MS/s.\n"},
      {"gain that wrapped",
       {"-g", "1e9"},
       {},
       1,
       "",
       "Invalid gain '1e9' for -g: it is out of range.\n"},
      {"list",
       {"-d", "list"},
       {{"VRADIO_SERIALS", THREE_RADIOS}},
       0,
       "0 " + SERIAL_0 + " HackRF One\n1 " + SERIAL_1 + " HackRF One\n2 " + SERIAL_2 +
           " HackRF One\n",
       ""},
      {"list of one", {"-d", "list"}, {}, 0, "0 " + SERIAL_0 + " HackRF One\n", ""},
      {"list of none", {"-d", "list"}, {{"VRADIO_NO_DEVICE", "1"}}, 0, "", "No HackRF found.\n"},
      {"index with a sign",
       {"-d", "+1"},
       {{"VRADIO_SERIALS", THREE_RADIOS}},
       1,
       "",
       "Invalid device '+1' for -d: an index, a serial number or list is needed.\n"},
      {"index beyond the list",
       {"-d", "3"},
       {{"VRADIO_SERIALS", THREE_RADIOS}},
       1,
       "",
       "No HackRF with index/serial 3 (3 found).\n"},
      {"no radio at all",
       {"-d", "0"},
       {{"VRADIO_NO_DEVICE", "1"}},
       1,
       "",
       "No HackRF with index/serial 0 (0 found).\n"},
      {"unknown serial",
       {"-d", "abc"},
       {{"VRADIO_SERIALS", THREE_RADIOS}},
       1,
       "",
       "No HackRF with index/serial abc (3 found).\n"},
      {"tail of two serials",
       {"-d", "1e5f"},
       {{"VRADIO_SERIALS", THREE_RADIOS}},
       1,
       "",
       "Serial number tail 1e5f matches 2 of the 3 HackRFs found; give more of it.\n"},
      {"listed radio that will not open",
       {"-d", "a1e5f"},
       {{"VRADIO_SERIALS", THREE_RADIOS}, {"VRADIO_FAIL", "hackrf_device_list_open:1:-1000"}},
       1,
       "",
       "Failed to open hackrf device #2.\n"},
  };
  for (const cli_case& c : cases) {
    // Names the row in a failure message, as the checks below are the same lines for all rows.
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, so the log read at the end holds the library calls of this
    // run and no earlier one.
    temp_dir dir;
    // The table is const and the log's path differs from row to row, so the row's settings are
    // copied before the path is added.
    env_list radio = c.radio;
    radio.emplace_back("VRADIO_LOG", dir.file("radio.log"));
    std::vector<std::string> argv = {quenna_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The time limit turns a mistake that is wrongly accepted, and so leads to serving, into a
    // failed timed_out check instead of a test that hangs.
    const run_result r = run(argv, server_env(radio), patience(20s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.getopt_complains) {
      EXPECT_NE(r.err, "");
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // verify: nothing was tuned; only listing may have touched the library
    EXPECT_TRUE(calls_named(read_lines(dir.file("radio.log")), "hackrf_set_freq").empty());
  }
}

// An index, two tails and a full serial number must each lead to one particular radio, and later
// opens must keep to that radio by its full serial, whatever form the user typed.
TEST(CommandLine, TheChosenRadioIsOpenedAndReopenedForEveryConnection) {
  struct device_case {
    std::string wanted;     // input: -d
    std::string open_line;  // verify: how the library was asked first
    std::string serial;     // verify: the radio that was opened every time
  };
  // 01E5F is in capitals while the serials are in small letters, so this row also holds the match
  // to ignoring case. The list is opened by position, which is why the expected line carries an
  // index even when a serial was given.
  const device_case cases[] = {
      {"2", "hackrf_device_list_open(2) = 0 " + SERIAL_2, SERIAL_2},
      {"a1e5f", "hackrf_device_list_open(2) = 0 " + SERIAL_2, SERIAL_2},
      {"01E5F", "hackrf_device_list_open(1) = 0 " + SERIAL_1, SERIAL_1},
      {SERIAL_0, "hackrf_device_list_open(0) = 0 " + SERIAL_0, SERIAL_0},
  };
  for (const device_case& c : cases) {
    SCOPED_TRACE(c.wanted);
    server s({{"VRADIO_SERIALS", THREE_RADIOS}, {"VRADIO_BLOCK_BYTES", "16384"}}, {"-d", c.wanted});
    // Two connections one after the other, because a single one could not show that the same radio
    // is taken again.
    for (int connection = 1; connection <= 2; ++connection) {
      client cl;
      ASSERT_TRUE(cl.connect_to(s.port, patience(20s))) << s.err();
      // The 12 bytes are the header; the 16384 after it show that the stream really ran before the
      // client leaves.
      ASSERT_EQ(cl.read_exact(12 + 16384, patience(20s)).size(), 12u + 16384u);
      cl.close_now();
      // The output keeps growing, so the connection's number is passed as the count of such lines
      // to wait for; otherwise the second pass would be satisfied by the first one's line. Waiting
      // here also keeps the next client from arriving while this one still holds the single place.
      ASSERT_TRUE(s.wait_out("all threads dead..\n", patience(30s), connection)) << s.out();
    }
    // verify: first through the list, then twice by the full serial number
    const std::vector<std::string> log = s.log();
    // Comparing the whole list of calls also fixes their number: the device list is used for one
    // open and not again.
    EXPECT_EQ(calls_named(log, "hackrf_device_list_open"), std::vector<std::string>{c.open_line});
    const std::string reopen = "hackrf_open_by_serial(" + c.serial + ") = 0 " + c.serial;
    EXPECT_EQ(calls_named(log, "hackrf_open_by_serial"),
              (std::vector<std::string>{reopen, reopen}));
    // hackrf_open takes no serial number and could pick another radio. The name has to match in
    // full here, since the hackrf_open_by_serial calls just checked are in the same log.
    EXPECT_TRUE(calls_named(log, "hackrf_open").empty());
  }
}

// The number the user typed, to the Hz: 128.003M is no 128002999.
TEST(CommandLine, FrequenciesAreTunedDecimalExact) {
  // No client connects in this test: the frequency and rate from the command line are applied at
  // the start.
  server s({{"VRADIO_BLOCK_BYTES", "16384"}}, {"-f", "128.003M", "-s", "2.048M"});
  ASSERT_TRUE(s.wait_err("Tuned to 128003000 Hz.\n", patience(20s))) << s.err();
  // Equality with a one-element list rules out a second tuning as well as a wrong one, such as a
  // rounded value corrected afterwards.
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_freq"),
            std::vector<std::string>{"hackrf_set_freq(128003000) = 0"});
  // The same exactness for the rate: 2.048M must reach the library as 2048000.
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_sample_rate"),
            std::vector<std::string>{"hackrf_set_sample_rate(2048000) = 0"});
}

// Unlike a bad -f, which ends the program, a bad frequency from a client leaves the server
// running, and the command after it is still carried out.
TEST(CommandLine, AFrequencyCommandOutsideTheRangeIsWarnedAboutAndNotApplied) {
  server s({{"VRADIO_BLOCK_BYTES", "16384"}}, {"-f", "433.92M"});
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s))) << s.err();
  // Taking the header first shows that the client is being served before its commands are sent.
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  // input: 0x01 with 145 Hz (a client that forgot its units), then the amplifier
  c.send_bytes({0x01, 0x00, 0x00, 0x00, 0x91, 0xB0, 0x00, 0x00, 0x00, 0x01});
  // Commands are five bytes each, a code and a big-endian value, and 0x91 is 145. The amplifier
  // command comes second as a marker: once its line is out, the frequency command has been dealt
  // with, so the missing tuning call below means something.
  ASSERT_TRUE(s.wait_out("set tuner amp 1\n", patience(20s))) << s.out();
  // The warning goes to standard error, a different stream from the trace, so having seen the one
  // does not mean the other has arrived; it needs a wait of its own.
  ASSERT_TRUE(s.wait_err("keeps its frequency", patience(10s))) << s.err();
  // verify: the trace, one warning line, and the radio still at 433.92 MHz
  EXPECT_NE(s.out().find("set freq 145\nset tuner amp 1\n"), std::string::npos) << s.out();
  EXPECT_NE(s.err().find("WARNING: Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 "
                         "GHz); the radio keeps its frequency.\n"),
            std::string::npos)
      << s.err();
  // The single entry is the tuning from -f at the start; applying the 145 Hz would have added a
  // second.
  EXPECT_EQ(calls_named(s.log(), "hackrf_set_freq"),
            std::vector<std::string>{"hackrf_set_freq(433920000) = 0"});
}

}  // namespace
}  // namespace quenna_e2e
