// The program's run on the virtual radio: its usage text and refusals, the
// bring-up messages and the order of radio calls, the ways a run ends, and
// what reaches standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;
using testsupport::env_list;
using testsupport::read_file;

namespace {

const std::string USAGE =
    "brisel, a simple narrow band FM demodulator for the HackRF\n\n"
    "Use:\tbrisel -f freq [-options] [filename]\n"
    "\t-f frequency_to_tune_to [Hz]\n\t (use multiple -f for scanning, requires squelch)\n"
    "\t (ranges supported, -f 118M:137M:25k)\n"
    "\t[-s sample_rate (default: 24k)]\n\t[-g tuner_vga_gain (0-62) (default: 24)]\n"
    "\t[-p tuner_lna_gain (0,8,16,24,32,40) (default: 24)]\n\t[-a tuner_amp (default: off)]\n"
    "\t[-d device_index or serial_number (default: 0; 'list' shows the radios)]\n"
    "\t (-d tcp:host:port reads from a server of the dongle protocol)\n"
    "\t[-l squelch_level (default: 0/off)]\n\t[-o oversampling (default: 1, 4 recommended)]\n"
    "\t[-E sets lower edge tuning (default: center)]\n"
    "\t[-N enables NBFM mode (default: on)]\n\t[-W enables WBFM mode (default: off)]\n"
    "\t (-N -s 170k -o 4 -A fast -r 32k -l 0 -D)\n"
    "\t[-B enables the broadcast FM receiver (default: off)]\n"
    "\t (-s 170k -o 4 -r 48k -l 0, exact angle, real filters; -r 8k to 96k)\n"
    "\t[-S decodes stereo with -B (default: mono)]\n"
    "\t[-e 50|75 de-emphasis time constant in us with -B (default: 50)]\n"
    "\t[-P demodulates every channel at once from one capture (default: scan)]\n"
    "\t (up to 1280 channels; -l optional: without it every channel is open)\n"
    "\t[-O pattern writes one file per channel with -P, %f the frequency in Hz]\n"
    "\t (-O air-%f.raw; without -O the open channels are mixed into one output)\n"
    "\t[-h, --help shows this text; -V, --version the version]\n"
    "\tfilename (a '-' dumps samples to stdout)\n\t (omitting the filename also uses stdout)\n\n"
    "Experimental options:\n\t[-r output_rate (default: same as -s)]\n"
    "\t[-t squelch_delay (default: 20)]\n\t (+values will mute/scan, -values will exit)\n"
    "\t[-w settle_time after a hop, in ms (default: 0; 300 with -d tcp:)]\n"
    "\t[-M enables AM mode (default: off)]\n\t[-L enables LSB mode (default: off)]\n"
    "\t[-U enables USB mode (default: off)]\n"
    "\t[-R enables raw mode (default: off, 2x16 bit output)]\n"
    "\t[-F enables high quality FIR (default: off/square)]\n"
    "\t[-D enables de-emphasis (default: off)]\n"
    "\t[-C enables DC blocking of output (default: off)]\n"
    "\t[-A std/fast/lut choose atan math (default: std)]\n\n"
    "Produces signed 16 bit ints, use Sox or aplay to hear them.\n"
    "\tbrisel ... - | play -t raw -r 24k -es -b 16 -c 1 -V1 -\n"
    "\t             | aplay -r 24k -f S16_LE -t raw -c 1\n"
    "\t  -s 22.5k - | multimon -t raw /dev/stdin\n\n";

const std::string DEFAULT_BRING_UP =
    "HackRF HackRF One with firmware 2022.09.1 initialized\n"
    "Oversampling input by: 42x.\nOversampling output by: 1x.\nBuffer size: 130.03ms\n"
    "Tuned to 100252000 Hz.\nSampling at 1008000 Hz.\nOutput at 24000 Hz.\n"
    "Tuner VGA gain set to 24 dB.\nTuner LNA gain set to 24 dB.\nTuner amp disabled.\n";

TEST(BriselRun, UsageTextByteForByte) {
  brisel_test_dir t;
  auto r = t.run({"-b", "4"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, USAGE);
  EXPECT_EQ(r.out, "");
  // An unknown letter: getopt's own line first.
  r = t.run({"-f", "100M", "-x"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, testsupport::brisel_path() + ": invalid option -- 'x'\n" + USAGE);
  EXPECT_TRUE(t.calls().empty());
}

// Asked for, the usage text and the version go to standard output with status
// 0, and the radio is never touched.
TEST(BriselRun, HelpAndVersion) {
  struct row {
    std::vector<std::string> words;  // input:
    std::string out;                 // verify:
  };
  const row rows[] = {
      {{"-h"}, USAGE},
      {{"--help"}, USAGE},
      {{"-f", "100M", "-h"}, USAGE},
      {{"-V"}, "brisel " PROGRAM_VERSION "\n"},
      {{"--version"}, "brisel " PROGRAM_VERSION "\n"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    auto result = t.run(r.words, {});
    EXPECT_EQ(result.exit_code, 0) << r.words[0];
    EXPECT_EQ(result.out, r.out) << r.words[0];
    EXPECT_EQ(result.err, "") << r.words[0];
    EXPECT_TRUE(t.calls().empty()) << r.words[0];
  }
  // A long option it does not know is still a mistake.
  brisel_test_dir t;
  auto result = t.run({"--helpme"}, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, testsupport::brisel_path() + ": unrecognized option '--helpme'\n" + USAGE);
}

// Refused before the radio is touched: no library call at all.
TEST(BriselRun, RefusalsBeforeTheRadio) {
  struct row {
    std::vector<std::string> words;  // input:
    std::string err;                 // verify:
  };
  const row rows[] = {
      {{}, "Please specify a frequency.\n"},
      {{"-f", "137M:118M:25k", "out.raw"}, "Please specify a frequency.\n"},
      {{"-f", "100M", "-f", "101M"},
       "Please specify a squelch level.  Required for scanning multiple frequencies.\n"},
      {{"-f", "1:1:0"}, "Too many channels, maximum 1000.\n"},
      {{"-f", "100M:101M"}, USAGE},
      {{"-f", "100M:101M", "-o", "8"}, "Oversample must be between 1 and 4\n" + USAGE},
      {{"-f", "5G"}, "Invalid frequency '5G' for -f: brisel tunes up to 4294967295 Hz.\n"},
      // A long value is shortened visibly; the line keeps its newline.
      {{"-s", std::string(600, '9'), "-f", "100M"},
       "Invalid sample rate '" + std::string(200, '9') + "...' for -s: it is out of range.\n"},
      {{"-f", "145,5M"},
       "Invalid frequency '145,5M' for -f: a number, optionally followed by k, M or G, is "
       "needed; did you mean 145.5M?\n"},
      {{"-g", "x", "-f", "100M"}, "Invalid VGA gain 'x' for -g: a whole number is needed.\n"},
      {{"-A", "bogus", "-f", "100M"},
       "Invalid angle method 'bogus' for -A: std, fast or lut is needed.\n"},
      {{"-d", "+1", "-f", "100M"},
       "Invalid device '+1' for -d: an index, a serial number or list is needed.\n"},
      {{"-f", "145.5"},
       "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz); did you mean 145.5M?\n"},
      {{"-f", "2000M:5G:100M"},
       "Invalid frequency range '2000M:5G:100M' for -f: its bounds must be 0 to 4294967295 Hz.\n"},
      {{"-s", "0", "-f", "100M"},
       "Sample rate times output oversampling must be at least 3907 Hz.\n"},
      {{"-s", "2G", "-o", "4", "-f", "100M"},
       "Sample rate times output oversampling must not exceed 4294967295 Hz.\n"},
      {{"-o", "17", "-f", "100M"},
       "Oversample must be between 1 and 4\nOutput oversampling must be between 1 and 16.\n"},
      {{"-t", "-3e9", "-f", "100M"}, "Invalid squelch delay '-3e9' for -t: it is out of range.\n"},
      {{"-l", "1e10", "-f", "100M"}, "Invalid squelch level '1e10' for -l: it is out of range.\n"},
      {{"-r", "1e10", "-f", "100M"}, "Invalid output rate '1e10' for -r: it is out of range.\n"},
      {{"-r", "32k", "-f", "100M"}, "Output rate must not exceed the sample rate of 24000 Hz.\n"},
      // Without a frequency that is what the user hears about first.
      {{"-o", "0", "out.raw"}, "Oversample must be between 1 and 4\nPlease specify a frequency.\n"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    std::string line;
    for (const auto& w : r.words) line += w + " ";
    auto result = t.run(r.words, {});
    EXPECT_EQ(result.exit_code, 1) << line;
    EXPECT_EQ(result.err, r.err) << line;
    EXPECT_EQ(result.out, "") << line;
    EXPECT_TRUE(t.calls().empty()) << line;
  }
}

TEST(BriselRun, BringUpFailures) {
  struct row {
    env_list env;        // input:
    std::string output;  //
    std::string out;     // verify:
    std::string err;
  };
  // A file in the test's folder: the output is created before the bring-up.
  const std::string FILE = "file";
  const std::string not_found = "hackrf_open() failed: HackRF not found (-5)\n";
  const row rows[] = {
      {{{"VRADIO_NO_DEVICE", "1"}}, FILE, not_found, ""},
      // With "-" standard output carries nothing but samples.
      {{{"VRADIO_NO_DEVICE", "1"}}, "-", "", not_found},
      {{{"VRADIO_FAIL", "hackrf_init:1:-5"}},
       FILE,
       "hackrf_init() failed: HackRF not found (-5)\n",
       ""},
      {{{"VRADIO_FAIL", "hackrf_init:1:-5"}},
       "-",
       "",
       "hackrf_init() failed: HackRF not found (-5)\n"},
      {{{"VRADIO_FAIL", "hackrf_board_id_read:1:-5"}},
       FILE,
       "Found HackRF board.\n",
       "hackrf_board_id_read() failed: HackRF not found (-5)\n"},
      {{{"VRADIO_FAIL", "hackrf_version_string_read:1:-5"}},
       "-",
       "",
       "Found HackRF board.\nhackrf_version_string_read() failed: HackRF not found (-5)\n"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    auto result = t.run({"-f", "100M", r.output == FILE ? t.out : r.output}, r.env);
    EXPECT_EQ(result.exit_code, 1) << r.env[0].second;
    EXPECT_EQ(result.out, r.out) << r.env[0].second;
    EXPECT_EQ(result.err, r.err) << r.env[0].second;
  }
}

// The stream stopping by itself is a failure: the library's code, status 1.
TEST(BriselRun, ReportAndCallOrderUntilTheStreamStops) {
  struct row {
    std::vector<std::string> words;  // input:
    std::string bring_up;            // verify:
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {{"-f", "100M"},
       DEFAULT_BRING_UP,
       {"hackrf_set_freq(100252000) = 0", "hackrf_set_sample_rate(1008000) = 0",
        "hackrf_set_vga_gain(24) = 0", "hackrf_set_lna_gain(24) = 0",
        "hackrf_set_amp_enable(0) = 0"}},
      // lower edge at 96 kHz: + 1056000 / 4 + 96000 / 2
      {{"-g", "30", "-p", "16", "-a", "1", "-E", "-o", "4", "-f", "100M"},
       "HackRF HackRF One with firmware 2022.09.1 initialized\n"
       "Oversampling input by: 11x.\nOversampling output by: 4x.\nBuffer size: 124.12ms\n"
       "Tuned to 100312000 Hz.\nSampling at 1056000 Hz.\nOutput at 24000 Hz.\n"
       "Tuner VGA gain set to 30 dB.\nTuner LNA gain set to 16 dB.\nTuner amp enabled.\n",
       {"hackrf_set_freq(100312000) = 0", "hackrf_set_sample_rate(1056000) = 0",
        "hackrf_set_vga_gain(30) = 0", "hackrf_set_lna_gain(16) = 0",
        "hackrf_set_amp_enable(1) = 0"}},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    std::vector<std::string> words = r.words;
    words.push_back(t.out);
    auto result = t.run(words, {{"VRADIO_STOP_AFTER", "3"}, {"VRADIO_SPEED", "4"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "Found HackRF board.\n");
    EXPECT_EQ(result.err.substr(0, r.bring_up.size()), r.bring_up);
    // The code's line as it always was, then the library's name for it.
    const std::string end =
        "\nLibrary error -1003, exiting...\nThe radio library calls it: streaming stopped.\n";
    ASSERT_GE(result.err.size(), end.size());
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end);
    EXPECT_NE(result.err.find("Read "), std::string::npos);

    std::vector<std::string> expected = {"hackrf_init() = 0", "hackrf_open() = 0",
                                         "hackrf_board_id_read() = 0",
                                         "hackrf_version_string_read(255) = 0"};
    expected.insert(expected.end(), r.calls.begin(), r.calls.end());
    expected.push_back("hackrf_start_rx() = 0");
    std::vector<std::string> calls = t.calls();
    ASSERT_EQ(calls.size(), expected.size() + 3) << result.err;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(calls[i], expected[i]);
    EXPECT_EQ(call_name(calls[expected.size()]), "hackrf_stop_rx()");
    EXPECT_EQ(calls[expected.size() + 1], "hackrf_close() = 0");
    EXPECT_EQ(calls[expected.size() + 2], "hackrf_exit() = 0");
  }
  {
    brisel_test_dir t;
    auto result = t.run({"-f", "100M", "-"}, {{"VRADIO_STOP_AFTER", "2"}, {"VRADIO_SPEED", "4"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.substr(0, 20 + DEFAULT_BRING_UP.size()),
              "Found HackRF board.\n" + DEFAULT_BRING_UP);
  }
}

// A stream that never starts ends the wait at once with the library's code.
TEST(BriselRun, StreamThatDoesNotStart) {
  brisel_test_dir t;
  auto result = t.run({"-f", "100M", t.out}, {{"VRADIO_FAIL", "hackrf_start_rx:1:-1000"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, DEFAULT_BRING_UP +
                            "\nLibrary error -1002, exiting...\n"
                            "The radio library calls it: streaming thread encountered an error.\n");
  EXPECT_EQ(read_file(t.out), "");
}

// Failed radio settings are warnings; the amplifier call's outcome (1 for a
// failure, whatever its code) becomes the exit status of a run that squelch
// ends (silence is quiet at -l 16). -256 would reach the shell as 0.
TEST(BriselRun, WarningsAndTheAmplifierStatus) {
  brisel_test_dir t;
  auto result = t.run({"-l", "16", "-t", "-1", "-f", "100M", t.out},
                      {{"VRADIO_SPEED", "4"},
                       {"VRADIO_FAIL",
                        "hackrf_set_freq:1:-1000,hackrf_set_sample_rate:1:-1000,"
                        "hackrf_set_vga_gain:1:-2,hackrf_set_lna_gain:1:-2,"
                        "hackrf_set_amp_enable:1:-256"}});
  EXPECT_EQ(result.exit_code, 1);
  const std::string expected =
      "HackRF HackRF One with firmware 2022.09.1 initialized\n"
      "Oversampling input by: 42x.\nOversampling output by: 1x.\nBuffer size: 130.03ms\n"
      "WARNING: Failed to set center freq.\nSampling at 1008000 Hz.\nOutput at 24000 Hz.\n"
      "WARNING: Failed to set sample rate.\n"
      "WARNING: Failed to set tuner VGA gain to 24 dB: invalid parameter(s) (-2); the radio "
      "takes 0 to 62 dB in steps of 2.\n"
      "WARNING: Failed to set tuner LNA gain to 24 dB: invalid parameter(s) (-2); the radio "
      "takes 0 to 40 dB in steps of 8.\n"
      "WARNING: Failed to set tuner amp.\n";
  EXPECT_EQ(result.err.substr(0, expected.size()), expected);
  EXPECT_TRUE(in_order(result.err, {expected, "Read ", "\nUser cancel, exiting...\n"}));
}

// Gains the radio refuses: the library's reason and the steps it takes, once
// each; the run goes on.
TEST(BriselRun, GainsTheRadioRefuses) {
  brisel_test_dir t;
  auto result = t.run({"-g", "63", "-p", "41", "-f", "100M", t.out}, {{"VRADIO_STOP_AFTER", "2"}});
  EXPECT_EQ(result.exit_code, 1);  // the stream stopped by itself
  const std::string vga =
      "WARNING: Failed to set tuner VGA gain to 63 dB: invalid parameter(s) (-2); the radio takes "
      "0 to 62 dB in steps of 2.\n";
  const std::string lna =
      "WARNING: Failed to set tuner LNA gain to 41 dB: invalid parameter(s) (-2); the radio takes "
      "0 to 40 dB in steps of 8.\n";
  EXPECT_TRUE(in_order(result.err, {"Output at 24000 Hz.\n", vga, lna, "Tuner amp disabled.\n"}))
      << result.err;
  EXPECT_EQ(result.err.find(vga, result.err.find(vga) + 1), std::string::npos);
  EXPECT_EQ(result.err.find(lna, result.err.find(lna) + 1), std::string::npos);
}

// The output is opened before the radio is touched, and a failure says why.
TEST(BriselRun, OutputThatCannotBeCreated) {
  struct row {
    std::string name;    // input:
    std::string reason;  // verify:
  };
  brisel_test_dir t;
  const row rows[] = {
      {t.dir.file("missing/out.raw"), "No such file or directory"},
      {t.dir.path, "Is a directory"},
  };
  for (const row& r : rows) {
    auto result = t.run({"-f", "100M", r.name}, {});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Failed to open " + r.name + ": " + r.reason + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(t.calls().empty());
  }
}

// Samples on a terminal are noise and can upset it: refused before the radio.
TEST(BriselRun, RefusesToWriteSamplesToATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  // What the run printed on standard error, its status and the radio calls; its
  // standard output is the terminal, which the test never reads.
  const auto run_on_terminal = [&](const brisel_test_dir& t, const std::vector<std::string>& words,
                                   const env_list& env) {
    testsupport::process p(t.argv(words), t.env(env), terminal, t.err);
    EXPECT_TRUE(p.wait_for(60s));
    return std::make_pair(p.exit_code(), p.err());
  };
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-f", "100M"}, {"-f", "100M", "-"}}) {
    brisel_test_dir t;
    auto [status, err] = run_on_terminal(t, words, {});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err,
              "Refusing to write samples to a terminal; give a file name or pipe the output.\n");
    EXPECT_TRUE(t.calls().empty());
  }
  // A file name is fine with standard output on the terminal.
  brisel_test_dir t;
  auto [status, err] = run_on_terminal(t, {"-f", "100M", t.out}, {{"VRADIO_STOP_AFTER", "2"}});
  EXPECT_EQ(status, 1);  // the radio stopped by itself
  EXPECT_NE(err.find("Library error"), std::string::npos) << err;
  close(master);
}

// Ctrl+C: the interrupt's line, then the cancel line, status 0; the output
// holds whole blocks only.
TEST(BriselRun, InterruptEndsTheRunCleanly) {
  brisel_test_dir t;
  testsupport::process p(t.argv({"-f", "100M", t.out}), t.env({}), t.stdout_file, t.err);
  ASSERT_TRUE(
      testsupport::wait_until([&] { return p.err().find("Read ") != std::string::npos; }, 60s));
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_TRUE(
      in_order(p.err(), {"Read ", "Signal caught, exiting!\n", "\nUser cancel, exiting...\n"}))
      << p.err();
  std::vector<std::string> calls = t.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "hackrf_close() = 0");
  EXPECT_EQ(calls.back(), "hackrf_exit() = 0");
  size_t samples = read_file(t.out).size() / 2;
  EXPECT_EQ(read_file(t.out).size() % 2, 0u);
  bool whole = false;
  for (int n = 1; n < 100 && !whole; ++n)
    whole = samples == static_cast<size_t>(samples_after_blocks(n));
  EXPECT_TRUE(whole) << samples << " samples";
}

TEST(BriselRun, StandardOutputCarriesOnlySamples) {
  brisel_test_dir t;
  auto result = t.run({"-f", "100M", "-"}, {{"VRADIO_STOP_AFTER", "3"}});
  EXPECT_EQ(result.exit_code, 1);
  size_t bytes = result.out.size();
  ASSERT_GT(bytes, 0u);
  bool whole = false;
  for (int n = 1; n <= 3; ++n) whole = whole || bytes == 2u * samples_after_blocks(n);
  EXPECT_TRUE(whole) << bytes << " bytes";
  EXPECT_TRUE(in_order(result.err, {"Found HackRF board.\n", DEFAULT_BRING_UP}));
}

// A write that fails ends the run with the system's reason and status 1.
TEST(BriselRun, FailedWriteEndsTheRun) {
  {
    brisel_test_dir t;
    auto result = t.run({"-f", "100M", "/dev/full"}, {{"VRADIO_SPEED", "4"}}, 60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Failed to write output: No space left on device\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("User cancel"), std::string::npos);
  }
  {
    // The reader of the pipe goes away after a few bytes.
    brisel_test_dir t;
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
    // a literal + std::string + literal chain.
    std::string command = "'";
    command += testsupport::brisel_path();
    command += "' -f 100M - | head -c 100 > /dev/null; exit ${PIPESTATUS[0]}";
    auto result =
        testsupport::run({"/bin/bash", "-c", command}, t.env({{"VRADIO_SPEED", "4"}}), 60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Failed to write output: Broken pipe\n"), std::string::npos)
        << result.err;
  }
}

// Runs brisel with its standard output closed, as `brisel ... >&-` would.
testsupport::run_result run_with_stdout_closed(const brisel_test_dir& t,
                                               const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-",
                                   testsupport::brisel_path()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testsupport::run(argv, t.env({{"VRADIO_STOP_AFTER", "3"}, {"VRADIO_SPEED", "4"}}), 60s);
}

// A closed standard output is not the next file opened: the sample file holds
// samples only, and samples bound for the closed output are refused.
TEST(BriselRun, ClosedStandardOutput) {
  {
    brisel_test_dir t;
    auto result = run_with_stdout_closed(t, {"-f", "100M", t.out});
    EXPECT_EQ(result.exit_code, 1) << result.err;  // the stream's end after 3 blocks
    const std::string samples = read_file(t.out);
    EXPECT_EQ(samples.find("Found HackRF"), std::string::npos);
    bool whole = false;
    for (int n = 1; n <= 3; ++n) whole = whole || samples.size() == 2u * samples_after_blocks(n);
    EXPECT_TRUE(whole) << samples.size() << " bytes";
  }
  {
    brisel_test_dir t;
    auto result = run_with_stdout_closed(t, {"-f", "100M", "-"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Failed to write output: standard output is closed\n");
    EXPECT_TRUE(t.calls().empty());
  }
}

}  // namespace
