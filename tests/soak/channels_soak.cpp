// quenna -c under a long random load on the virtual radio: clients join (some
// beyond the limit), leave with a close or a reset, stop reading, retune in
// and out of the band, change rate and gain, while the others read. The
// server must keep running, serve each client its header, close the ones
// beyond the limit at once, and hold no more memory than the clients' queue
// caps allow; once they have all gone it is back near its idle figure, and
// SIGTERM ends it cleanly.
//
//   quenna_channels_soak [--seconds N] [--seed S]     60 s and a fixed seed by default
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

long soak_seconds = 60;
uint64_t soak_seed = 20261225;

constexpr int LIMIT = 6;
const std::vector<uint8_t> HEADER = {'R', 'T', 'L', '0', 0, 0, 0, 1, 0, 0, 0, 5};
// Every rate asked is at most 2.048 MS/s: a queue cap of 16.4 MB at most.
constexpr long CAP_KIB = 16384000 / 1024;
constexpr uint32_t RATES[] = {250000, 1024000, 1400000, 2048000, 300000, 960000, 48000};

std::vector<uint8_t> command(uint8_t code, uint32_t p) {
  return {code, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
}

struct soak_client {
  client c;
  bool reading = true;
  uint64_t received = 0;
};

TEST(ChannelsSoak, ClientsComeGoStallAndRetuneAtRandom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string speed = "0.25";
#else
  const std::string speed = "1";
#endif
  server s({{"VRADIO_SOURCE",
             "scene:periodic;fm:freq=101M,tone=1k,dev=5k,level=0.3;am:freq=98.5M,tone=700,"
             "level=0.3;noise:level=0.005"},
            {"VRADIO_SPEED", speed}},
           {"-c", std::to_string(LIMIT), "-f", "100M", "-s", "8M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  std::printf("seed %llu, %ld s\n", static_cast<unsigned long long>(soak_seed), soak_seconds);
  std::mt19937_64 random(soak_seed);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };

  std::this_thread::sleep_for(1s);
  const long idle = s.status_field("VmRSS");
  std::vector<std::unique_ptr<soak_client>> clients;
  long joined = 0, refused = 0, left = 0, stalled = 0, commands = 0, peak = 0;
  std::vector<uint8_t> buffer(1 << 16);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soak_seconds);
  while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
    switch (pick(10)) {
      case 0:
      case 1: {  // join
        auto nc = std::make_unique<soak_client>();
        ASSERT_TRUE(nc->c.connect_to(s.port, patience(20s)));
        // A client whose place the server has not yet seen freed may be the
        // one too many: either it gets the header or it is closed at once.
        const std::vector<uint8_t> head = nc->c.read_exact(12, patience(20s));
        if (head.empty()) {
          ASSERT_GE(clients.size(), static_cast<size_t>(LIMIT) - 1) << "refused below the limit";
          ++refused;
          break;
        }
        ASSERT_EQ(head, HEADER);
        ASSERT_LT(clients.size(), static_cast<size_t>(LIMIT)) << "served beyond the limit";
        ++joined;
        clients.push_back(std::move(nc));
        break;
      }
      case 2:  // leave
        if (clients.empty()) break;
        {
          const size_t i = pick(clients.size());
          if (pick(2)) {
            clients[i]->c.reset_now();
          } else {
            clients[i]->c.close_now();
          }
          clients.erase(clients.begin() + static_cast<long>(i));
          ++left;
          // Its place is free once the server has seen it go.
          ASSERT_TRUE(s.wait_out(" disconnected: ", patience(30s), static_cast<size_t>(left)));
        }
        break;
      case 3:  // stall
        if (clients.empty()) break;
        {
          soak_client& c = *clients[pick(clients.size())];
          if (c.reading) {
            c.reading = false;
            c.c.set_receive_buffer(4096);
            ++stalled;
          }
        }
        break;
      default: {  // commands
        if (clients.empty()) break;
        soak_client& c = *clients[pick(clients.size())];
        std::vector<uint8_t> frames;
        const uint64_t kind = pick(4);
        if (kind == 0) {
          frames = command(0x02, RATES[pick(std::size(RATES))]);
        } else if (kind == 1) {
          // Inside the band and out of it (the band is 100 MHz +-3.2 MHz less half a channel).
          frames = command(0x01, static_cast<uint32_t>(96000000 + pick(8000000)));
        } else if (kind == 2) {
          frames = command(0x04, static_cast<uint32_t>(pick(500)));
        } else {
          // Any code but a rate, whose queue could outgrow the caps counted here.
          uint8_t code = static_cast<uint8_t>(pick(256));
          if (code == 0x02) code = 0x03;
          frames = command(code, static_cast<uint32_t>(random()));
        }
        // Cut anywhere: the server assembles frames over receives.
        const size_t cut = pick(frames.size() + 1);
        c.c.send_bytes(std::vector<uint8_t>(frames.begin(), frames.begin() + cut));
        c.c.send_bytes(std::vector<uint8_t>(frames.begin() + cut, frames.end()));
        ++commands;
        break;
      }
    }
    // The readers read what is there, for a moment.
    const auto until = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& c : clients) {
        if (!c->reading) continue;
        const ssize_t got = recv(c->c.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) c->received += static_cast<uint64_t>(got);
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(s.proc->running()) << s.err();
    const long rss = s.status_field("VmRSS");
    peak = std::max(peak, rss);
#if !defined(__SANITIZE_THREAD__)
    // The clients' caps, and 32 MiB for the rest (sockets' buffers excluded:
    // they are the kernel's).
    ASSERT_LT(rss, idle + static_cast<long>(clients.size() + 1) * CAP_KIB + 32 * 1024)
        << clients.size() << " clients";
#endif
  }
  for (auto& c : clients) {
    if (c->reading) {
      EXPECT_GT(c->received, 0u);
    }
    c->c.close_now();
    ++left;
  }
  clients.clear();
  ASSERT_TRUE(s.wait_out(" disconnected: ", patience(60s), static_cast<size_t>(left)));
#if !defined(__SANITIZE_THREAD__)
  // ASan's own allocator keeps more of what was freed, and moves by several
  // MiB from run to run.
#if defined(__SANITIZE_ADDRESS__)
  const long allowance_kib = 16 * 1024;
#else
  const long allowance_kib = 8 * 1024;
#endif
  EXPECT_TRUE(
      wait_until([&] { return s.status_field("VmRSS") < idle + allowance_kib; }, patience(20s)))
      << "idle " << idle << " KiB, peak " << peak << " KiB, now " << s.status_field("VmRSS");
#endif
  std::printf(
      "joined %ld, refused %ld, left %ld, stalled %ld, commands %ld; RSS idle %ld KiB, peak %ld "
      "KiB, after %ld KiB\n",
      joined, refused, left, stalled, commands, idle, peak, s.status_field("VmRSS"));
  // SIGTERM ends it cleanly.
  kill(s.proc->pid(), SIGTERM);
  ASSERT_TRUE(s.proc->wait_for(patience(20s)));
  EXPECT_EQ(s.proc->exit_code(), 0);
  EXPECT_NE(s.out().find("bye!\n"), std::string::npos);
}

}  // namespace
}  // namespace quenna_e2e

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds") quenna_e2e::soak_seconds = std::atol(argv[i + 1]);
    if (a == "--seed") quenna_e2e::soak_seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  return RUN_ALL_TESTS();
}
