// Start-up failures: a clear message and exit status 1, never a server that
// listens nowhere.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// Holds a listening socket on a free loopback port.
struct busy_port {
  busy_port() : port(free_port()) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
  }
  ~busy_port() { close(fd); }
  int port;
  int fd;
};

TEST(Failures, EachEndsWithItsMessageAndStatusOne) {
  busy_port busy;
  struct failure_case {
    const char* name;
    std::vector<std::string> args;  // input
    env_list radio;
    std::string err;           // verify: standard error, exactly
    bool usage;                // verify: the usage text on standard output
    bool radio_first = false;  // the radio's start-up lines come before the message
  };
  const failure_case cases[] = {
      {"address in use",
       {"-p", std::to_string(busy.port)},
       {},
       "bind: Address already in use\n",
       false,
       true},
      {"address not on this machine",
       {"-a", "192.0.2.1", "-p", "1234"},
       {},
       "bind: Cannot assign requested address\n",
       false,
       true},
      {"not an address",
       {"-a", "localhost"},
       {},
       "Invalid listen address 'localhost': a dotted IPv4 address is needed.\n",
       false},
      {"port too big",
       {"-p", "70000"},
       {},
       "Invalid listen port '70000': it must be 1..65535.\n",
       false},
      {"port zero", {"-p", "0"}, {}, "Invalid listen port '0': it must be 1..65535.\n", false},
      // With -d the device list answers first: see the command-line tests.
      {"no radio", {}, {{"VRADIO_NO_DEVICE", "1"}}, "Failed to open hackrf device #0.\n", false},
      {"board id read fails",
       {},
       {{"VRADIO_FAIL", "hackrf_board_id_read:1:-1000"}},
       "hackrf_board_id_read() failed: USB error (-1000)\n",
       false},
      {"version read fails",
       {},
       {{"VRADIO_FAIL", "hackrf_version_string_read:1:-1000"}},
       "hackrf_version_string_read() failed: USB error (-1000)\n",
       false},
      {"-n", {"-n", "100"}, {}, "", true},
      // What the radio refuses of the command line ends the start-up: a
      // service with a mistake in its settings must not serve others.
      {"a rate the radio refuses",
       {},
       {{"VRADIO_FAIL", "hackrf_set_sample_rate:1:-1000"}},
       "The radio refused sample rate 2048000 Hz: USB error (-1000).\n",
       false,
       true},
      {"a frequency the radio refuses",
       {"-f", "7.25e9"},
       {},
       "The radio refused frequency 7250000000 Hz: USB error (-1000).\n",
       false,
       true},
      {"a gain the radio refuses",
       {"-g", "40"},
       {},
       "The radio refused LNA gain 400 dB (invalid parameter(s)) and VGA gain 400 dB (invalid "
       "parameter(s)) from -g 40.0, which gives both gains its value in tenths of dB; it accepts "
       "LNA 0 to 40 dB in steps of 8 and VGA 0 to 62 dB in steps of 2.\n",
       false,
       true},
      {"a gain whose tenths the radio refuses",
       {"-g", "4.1"},
       {},
       "The radio refused LNA gain 41 dB (invalid parameter(s)) from -g 4.1, which gives both "
       "gains its value in tenths of dB; it accepts LNA 0 to 40 dB in steps of 8 and VGA 0 to 62 "
       "dB in steps of 2.\n",
       false,
       true},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {quenna_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run(argv, server_env(c.radio), patience(20s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    // The listener is set up after the radio, so its failures follow the
    // radio's report; the others come before any of it.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    if (!c.radio_first) {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.usage) {
      EXPECT_EQ(
          r.out.rfind("quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n", 0), 0u)
          << r.out;
    }
    EXPECT_EQ(r.out.find("listening..."), std::string::npos) << r.out;
  }
}

TEST(Failures, AGainWhoseTenthsTruncateToZeroTakesTheDefaultGains) {
  // input: -g 0.05 is 0 tenths
  server s({}, {"-g", "0.05"});
  ASSERT_TRUE(s.wait_out("listening...\n", patience(20s))) << s.err();
  EXPECT_EQ(s.err(), "Tuned to 100000000 Hz.\n");
  // verify: the branch of -g 0
  const std::vector<std::string> calls = radio_calls(s.log());
  const std::vector<std::string> expected_tail = {
      "hackrf_set_lna_gain(24) = 0",
      "hackrf_set_vga_gain(24) = 0",
      "hackrf_set_amp_enable(1) = 0",
  };
  ASSERT_GE(calls.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), expected_tail);
  s.proc->interrupt();
  ASSERT_TRUE(s.proc->wait_for(patience(10s)));
  EXPECT_EQ(s.proc->exit_code(), 0);
  EXPECT_TRUE(s.out().ends_with("bye!\n")) << s.out();
  EXPECT_TRUE(s.err().ends_with("Signal caught, exiting!\n")) << s.err();
}

}  // namespace
}  // namespace quenna_e2e
