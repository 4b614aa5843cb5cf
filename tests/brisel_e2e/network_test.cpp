// brisel reading I/Q from a server of the dongle protocol (-d tcp:HOST:PORT):
// against quenna on the virtual radio it writes what it writes from the same
// radio locally; each way a server can fail ends the run with its message and
// status 1, the audio before it in whole samples; Ctrl+C; the scanner's hops.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"
#include "test_server.h"

using namespace e2e;

namespace {

using radio_test::bytes;

constexpr int BLOCK = 262144;  // brisel's slot: one HackRF transfer

std::string local_device(int port) {
  return "tcp:127.0.0.1:" + std::to_string(port);
}

size_t file_size(const std::string& path) {
  return testsupport::read_file(path).size();
}

// brisel against a server until it has written at least the samples asked
// for, then Ctrl+C; returns the exit status.
int run_until_written(brisel_test_dir& t, const std::vector<std::string>& words, size_t samples) {
  testsupport::process p(t.argv(words), t.env({}), t.stdout_file, t.err);
  const bool written = testsupport::wait_until(
      [&] { return file_size(t.out) >= 2 * samples || !p.running(); }, 120s);
  EXPECT_TRUE(written) << p.err();
  p.interrupt();
  EXPECT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.err().find("Sanitizer"), std::string::npos) << p.err();
  return p.exit_code();
}

// The same radio source read locally, for a fixed number of blocks.
std::vector<int16_t> local_audio(const std::vector<std::string>& words, const std::string& source,
                                 int blocks) {
  brisel_test_dir t;
  std::vector<std::string> w = words;
  w.push_back(t.out);
  const testsupport::run_result r =
      t.run(w, {{"VRADIO_SOURCE", source}, {"VRADIO_STOP_AFTER", std::to_string(blocks)}}, 120s);
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the radio's stream ended by itself
  return testsupport::read_s16(t.out);
}

// A constant pair: quenna's first blocks, captured at its own tuning, hold the
// same bytes as the later ones, so the whole stream is the local one. Raw mode
// writes the decimated I/Q, which shows any slip of a byte or of the sign
// (the radio's signed bytes reach brisel unsigned through quenna).
TEST(BriselNetwork, SameSamplesGiveByteIdenticalAudio) {
  const std::string source = "pair:37,-90";
  quenna_server q(source);
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  const int blocks = 6;
  const std::vector<int16_t> local = local_audio({"-R", "-f", "100M"}, source, blocks);
  ASSERT_GT(local.size(), 0u);

  brisel_test_dir t;
  EXPECT_EQ(
      run_until_written(t, {"-R", "-d", local_device(q.port), "-f", "100M", t.out}, local.size()),
      0);
  const std::vector<int16_t> remote = testsupport::read_s16(t.out);
  ASSERT_GE(remote.size(), local.size());
  EXPECT_TRUE(std::equal(local.begin(), local.end(), remote.begin()));
  EXPECT_EQ(testsupport::read_file(t.out).size() % 4, 0u);  // whole I/Q pairs
}

// A tone: quenna's radio streamed before brisel connected, and its first blocks
// came at quenna's own tuning, so the network run sees the scene from a later
// stream time (another phase of the tone) and not byte for byte the local
// samples. After those first blocks the audio is the same tone at the same
// level and quality.
TEST(BriselNetwork, ToneMatchesTheLocalRun) {
  const std::string source = "scene:fm:freq=100M,tone=1k,dev=5k,level=0.3";
  quenna_server q(source);
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  const int blocks = 12;
  const std::vector<double> local =
      testsupport::to_double(local_audio({"-f", "100M"}, source, blocks));
  ASSERT_GT(local.size(), 0u);

  brisel_test_dir t;
  EXPECT_EQ(run_until_written(t, {"-d", local_device(q.port), "-f", "100M", t.out},
                              static_cast<size_t>(samples_after_blocks(blocks + 3))),
            0);
  std::vector<double> remote = testsupport::to_double(testsupport::read_s16(t.out));
  ASSERT_GE(remote.size(), static_cast<size_t>(samples_after_blocks(blocks + 3)));
  // Skip the blocks that may hold quenna's own tuning; compare as long a run.
  const size_t skip = static_cast<size_t>(samples_after_blocks(3));
  const std::vector<double> tail(remote.begin() + skip, remote.begin() + skip + local.size());
  EXPECT_NEAR(testsupport::dominant_frequency(tail, 24000), 1000, 5);
  EXPECT_NEAR(20 * std::log10(testsupport::rms(tail) / testsupport::rms(local)), 0, 0.5);
  EXPECT_NEAR(testsupport::sinad_db(tail, 24000, 1000), testsupport::sinad_db(local, 24000, 1000),
              3);
}

TEST(BriselNetwork, CtrlCEndsTheRunAsWithALocalRadio) {
  quenna_server q("scene:fm:freq=100M,tone=1k,dev=5k,level=0.3");
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  brisel_test_dir t;
  EXPECT_EQ(run_until_written(t, {"-d", local_device(q.port), "-f", "100M", t.out},
                              static_cast<size_t>(samples_after_blocks(2))),
            0);
  const std::string err = testsupport::read_file(t.err);
  EXPECT_TRUE(in_order(
      err,
      {"Connected to 127.0.0.1:" + std::to_string(q.port) + " (tuner type 1, 5 gain steps).\n",
       "Tuned to 100252000 Hz.\n", "Signal caught, exiting!\n", "\nUser cancel, exiting...\n"}))
      << err;
  EXPECT_EQ(err.find("Found HackRF board"), std::string::npos);
  EXPECT_EQ(err.find("Tuner VGA gain"), std::string::npos);
  EXPECT_EQ(file_size(t.out) % 2, 0u);
}

// What a test server read of brisel's commands: (code, parameter) frames.
std::vector<std::pair<int, uint32_t>> frames(const bytes& b) {
  std::vector<std::pair<int, uint32_t>> f;
  for (size_t i = 0; i + 5 <= b.size(); i += 5)
    f.emplace_back(b[i], (uint32_t{b[i + 1]} << 24) | (uint32_t{b[i + 2]} << 16) |
                             (uint32_t{b[i + 3]} << 8) | b[i + 4]);
  return f;
}

// The server of each case: what it does once brisel connects.
enum class ending { closes, resets, goes_silent };

struct server_end_case {
  ending how;
  std::string message;  // %s is the server's address
};

// A server that sends its header and three and a half slots of samples, then
// ends as the case says: brisel writes the three whole slots, tells why and
// exits with status 1. The gains are sent only when one is given.
TEST(BriselNetwork, ServerEndingTellsWhyAndKeepsWholeSamples) {
  const server_end_case cases[] = {
      {ending::closes, "The server %s closed the connection.\n"},
      {ending::resets, "Lost the connection to the server %s: "},
      {ending::goes_silent, "No samples from the server %s for 5 s.\n"},
  };
  for (const server_end_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    radio_test::listener server;
    ASSERT_TRUE(server.valid());
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    brisel_test_dir t;
    std::vector<std::string> words = {"-d", server.device(), "-f", "100M"};
    if (c.how == ending::closes) words.insert(words.end(), {"-g", "20"});
    words.push_back(t.out);
    testsupport::process p(t.argv(words), t.env({}), t.stdout_file, t.err);
    radio_test::peer client = server.accept_one();
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send_all(radio_test::dongle_header()));
    const size_t command_bytes = c.how == ending::closes ? 25 : 10;
    const bytes commands = client.read_exact(command_bytes, 60s);
    const auto f = frames(commands);
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], std::make_pair(0x02, uint32_t{1008000}));
    EXPECT_EQ(f[1], std::make_pair(0x01, uint32_t{100252000}));
    if (c.how == ending::closes) {
      // One gain given: all three go, the others at brisel's defaults.
      ASSERT_EQ(f.size(), 5u);
      EXPECT_EQ(f[2], std::make_pair(0xB1, uint32_t{20}));
      EXPECT_EQ(f[3], std::make_pair(0xB2, uint32_t{24}));
      EXPECT_EQ(f[4], std::make_pair(0xB0, uint32_t{0}));
    }
    // Samples in blocks of odd sizes: brisel gathers them into whole slots.
    bytes samples(static_cast<size_t>(BLOCK) * 7 / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(128 + (i % 7));
    for (size_t at = 0; at < samples.size();) {
      const size_t n = std::min<size_t>(samples.size() - at, 40001);
      ASSERT_TRUE(client.send_all(bytes(samples.begin() + at, samples.begin() + at + n)));
      at += n;
    }
    // The end of the server's stream (FIN); the socket itself stays until
    // brisel is gone, so that nothing brisel might still send draws a reset.
    if (c.how == ending::closes) ::shutdown(client.fd(), SHUT_WR);
    if (c.how == ending::resets) {
      // The samples arrive before the reset, which would throw them away.
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return file_size(t.out) >= 2u * samples_after_blocks(3); }, 60s));
      client.reset_now();
    }
    ASSERT_TRUE(p.wait_for(60s));
    EXPECT_EQ(p.exit_code(), 1);
    const std::string err = p.err();
    const std::string wanted = c.message.substr(0, c.message.find("%s")) + address +
                               c.message.substr(c.message.find("%s") + 2);
    EXPECT_NE(err.find(wanted), std::string::npos) << err;
    EXPECT_EQ(file_size(t.out), 2u * samples_after_blocks(3));
  }
}

// Failures before any sample: each a line and status 1, nothing tuned.
TEST(BriselNetwork, ServersThatCannotBeUsedAreRefused) {
  struct refusal_case {
    std::string name;
    std::string device;   // "" for the test server's own
    bytes header;         // what the test server sends
    std::string message;  // the start of the line
  };
  radio_test::listener closed_port;
  const int refused_port = closed_port.port();
  closed_port.close_now();
  const std::string http = "HTTP/1.1 200";
  const refusal_case cases[] = {
      {"refused",
       local_device(refused_port),
       {},
       "Cannot connect to the server 127.0.0.1:" + std::to_string(refused_port) +
           ": Connection refused.\n"},
      {"unknown host",
       "tcp:no-such-host.invalid:1234",
       {},
       "Cannot find the server's host no-such-host.invalid (port 1234): "},
      {"not the protocol", "", bytes(http.begin(), http.end()),
       "is not a server of the dongle protocol: its header starts with "},
      {"malformed address",
       "tcp:127.0.0.1:99999",
       {},
       "Device \"tcp:127.0.0.1:99999\" is not tcp:HOST:PORT: "},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    radio_test::listener server;
    brisel_test_dir t;
    const std::string device = c.device.empty() ? server.device() : c.device;
    testsupport::process p(t.argv({"-d", device, "-f", "100M", t.out}), t.env({}), t.stdout_file,
                           t.err);
    if (c.device.empty()) {
      radio_test::peer client = server.accept_one();
      ASSERT_TRUE(client.valid());
      ASSERT_TRUE(client.send_all(c.header));
      ASSERT_TRUE(p.wait_for(60s));
    }
    ASSERT_TRUE(p.wait_for(60s));
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Tuned to"), std::string::npos) << p.err();
    EXPECT_EQ(file_size(t.out), 0u);
  }
}

// The scanner over the network: a station on the second channel, nothing on
// the first (far enough away that the station is outside its capture). Each hop's old samples reach
// brisel after the retune (one radio transfer, 130 ms at 1.008 MS/s, arriving up to about 250 ms
// after it); the settle time keeps them from being judged, so the scan stops on the station and
// stays there.
TEST(BriselNetwork, ScannerStopsOnTheStationAfterTheSettleTime) {
  quenna_server q("scene:fm:freq=100M,tone=1k,dev=5k,level=0.3");
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  brisel_test_dir t;
  testsupport::process p(t.argv({"-d", local_device(q.port), "-l", "200", "-t", "1", "-f", "130M",
                                 "-f", "100M", t.out}),
                         t.env({}), t.stdout_file, t.err);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return p.err().find("Channel 100000000 Hz.") != std::string::npos || !p.running(); },
      120s))
      << p.err();
  // A second and a half of audio after the stop, the station's.
  const size_t stopped = file_size(t.out);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return file_size(t.out) >= stopped + 2 * 36000 || !p.running(); }, 120s))
      << p.err();
  p.interrupt();
  ASSERT_TRUE(p.wait_for(60s));
  EXPECT_EQ(p.exit_code(), 0) << p.err();
  // No hop after it.
  const std::string err = p.err();
  EXPECT_EQ(err.find("Channel 130000000 Hz.", err.find("Channel 100000000 Hz.")), std::string::npos)
      << err;
  const std::vector<double> audio = testsupport::to_double(testsupport::read_s16(t.out));
  const std::vector<double> last(audio.end() - 24000, audio.end());
  EXPECT_NEAR(testsupport::dominant_frequency(last, 24000), 1000, 5);
  EXPECT_GT(testsupport::sinad_db(last, 24000, 1000), 20);
}

}  // namespace
