// The network source against the real quenna on the virtual radio: the
// header it sends, its samples in whole pairs, each command reaching the
// radio, and the end of the stream when quenna goes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radio/network_source.h"
#include "support.h"
#include "test_server.h"

namespace radio {
namespace {

using namespace std::chrono_literals;
using radio_test::eventually;

constexpr auto LONG = 60s;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// quenna on its own port with the virtual radio delivering the signed pair
// 5, -3, which its stream carries as the unsigned bytes 133, 125.
struct quenna_server {
  testsupport::temp_dir dir;
  std::string log_path = dir.file("radio.log");
  int port = 0;
  std::unique_ptr<testsupport::process> proc;

  quenna_server() {
    // Another test may take the free port first; the next one is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testsupport::free_port();
      proc = std::make_unique<testsupport::process>(
          std::vector<std::string>{testsupport::quenna_path(), "-p", std::to_string(port), "-f",
                                   "100M"},
          testsupport::radio_env({{"VRADIO_SOURCE", "pair:5,-3"}, {"VRADIO_LOG", log_path}}),
          dir.file("out"), dir.file("err"));
      eventually([&] { return !proc->running() || contains_out("listening..."); }, LONG);
      if (proc->running()) return;
    }
  }
  ~quenna_server() {
    const std::string errors = proc->err();
    if (errors.find("Sanitizer") != std::string::npos) ADD_FAILURE() << errors;
    proc->kill();
    proc->wait_for(10s);
  }
  bool contains_out(const std::string& text) const {
    return proc->out().find(text) != std::string::npos;
  }
  std::vector<std::string> radio_calls() const {
    return testsupport::radio_calls(testsupport::read_lines(log_path));
  }
};

TEST(NetworkSourceWithQuenna, ReadsItsHeaderAndSamplesAndItsRadioTakesEachCommand) {
  quenna_server q;
  ASSERT_TRUE(q.proc->running()) << q.proc->err();
  std::mutex lock;
  std::vector<uint8_t> received;
  bool odd_block = false;
  network_source s;  // the defaults a program uses
  std::string refusal;
  ASSERT_EQ(s.open("tcp:127.0.0.1:" + std::to_string(q.port), refusal), SUCCESS) << refusal;
  EXPECT_EQ(s.tuner_type(), 1u);
  EXPECT_EQ(s.gain_count(), 5u);
  ASSERT_TRUE(eventually([&] { return q.contains_out("client accepted!"); }, LONG));

  EXPECT_EQ(s.set_sample_rate(2400000), SUCCESS);
  EXPECT_EQ(s.set_frequency(145500000), SUCCESS);
  EXPECT_EQ(s.set_vga_gain(20), SUCCESS);
  EXPECT_EQ(s.set_lna_gain(16), SUCCESS);
  EXPECT_EQ(s.set_amp_enable(0), SUCCESS);
  ASSERT_EQ(s.start([&](const iq_block& b) {
    std::lock_guard guard(lock);
    if (b.length % 2) odd_block = true;
    if (received.size() < 256 * 1024) received.insert(received.end(), b.bytes, b.bytes + b.length);
    return 0;
  }),
            SUCCESS);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard guard(lock);
        return received.size() >= 256 * 1024;
      },
      LONG));
  EXPECT_EQ(s.is_streaming(), STREAMING);

  // The trace shows each command as quenna read it, and the radio got it.
  for (const char* line : {"set sample rate 2400000", "set freq 145500000", "set tuner vga gain 20",
                           "set tuner lna gain 16", "set tuner amp 0"}) {
    EXPECT_TRUE(eventually([&] { return q.contains_out(line); }, LONG)) << line;
  }
  for (const char* call : {"hackrf_set_sample_rate(2400000) = 0", "hackrf_set_freq(145500000) = 0",
                           "hackrf_set_vga_gain(20) = 0", "hackrf_set_lna_gain(16) = 0",
                           "hackrf_set_amp_enable(0) = 0"}) {
    EXPECT_TRUE(eventually([&] { return has(q.radio_calls(), call); }, LONG)) << call;
  }
  {
    std::lock_guard guard(lock);
    EXPECT_FALSE(odd_block);
    size_t wrong = 0;
    for (size_t i = 0; i < received.size(); ++i) wrong += received[i] != (i % 2 == 0 ? 133 : 125);
    EXPECT_EQ(wrong, 0u) << "of " << received.size() << " bytes";
  }

  // quenna goes. Today it closes client sockets without lingering, which the
  // source sees as a reset (CONNECTION_ERROR); an orderly close would be
  // SERVER_CLOSED. Either is the end of this server's stream.
  q.proc->kill();
  ASSERT_TRUE(eventually([&] { return s.is_streaming() != STREAMING; }, LONG));
  const int end = s.is_streaming();
  EXPECT_TRUE(end == CONNECTION_ERROR || end == SERVER_CLOSED) << error_name(end);
  EXPECT_TRUE(s.last_error().find("127.0.0.1:" + std::to_string(q.port)) != std::string::npos)
      << s.last_error();
  EXPECT_EQ(s.set_frequency(100000000), end);
}

}  // namespace
}  // namespace radio
