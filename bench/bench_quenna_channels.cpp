// quenna's many-client mode at a 20 MS/s capture: the stage every client
// shares (the radio block's copy into the ring and the bank's front end), the
// work one client adds (its channel, its bytes, its queue) at 250 kS/s and
// 2.048 MS/s, and for the ratio the same client made with a time-domain
// down-converter (mixer, low-pass, decimation) of the same library. "core_%"
// is the share of one core the stage needs to keep up in real time.
// BM_EndToEnd runs the real server on the virtual radio at 20 MS/s in real
// time with 64 clients at 250 kS/s reading flat out, and reports its CPU.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/channel_bank.h"
#include "dsp/iq_decimator.h"
#include "quenna/channel_queue.h"
#include "support.h"

namespace {

constexpr int64_t FS = 20000000;
constexpr size_t RADIO_BLOCK = 131072;  // I/Q pairs in one of the radio's transfers

benchmark::Counter core_share(double capture_seconds_per_iteration) {
  return benchmark::Counter(
      capture_seconds_per_iteration / 100,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<int8_t> noise_bytes(size_t pairs) {
  std::vector<int8_t> v(2 * pairs);
  uint32_t s = 1;
  for (int8_t& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<int8_t>(s >> 24);
  }
  return v;
}

// As quenna lays the bank out: planned without measuring, so start-up is quick.
dsp::bank_layout quenna_layout() {
  dsp::bank_layout l;
  dsp::design_bank_layout(l, FS, false);
  return l;
}

// The shared stage per radio block: its copy into the ring, then the front end.
void BM_SharedStage(benchmark::State& state) {
  const dsp::bank_layout l = quenna_layout();
  dsp::front_end f;
  dsp::design_front_end(f, l);
  dsp::spectrum_block block;
  dsp::make_spectrum_block(l, block);
  const auto radio = noise_bytes(RADIO_BLOCK);
  std::vector<int8_t> slot(radio.size());
  for (auto _ : state) {
    std::memcpy(slot.data(), radio.data(), slot.size());
    size_t pos = 0;
    while (pos < RADIO_BLOCK) {
      bool ready = false;
      pos += dsp::feed_front_end(f, slot.data() + 2 * pos, RADIO_BLOCK - pos, block, ready);
    }
    benchmark::ClobberMemory();
  }
  state.counters["core_%"] = core_share(static_cast<double>(RADIO_BLOCK) / FS);
}
BENCHMARK(BM_SharedStage)->Unit(benchmark::kMicrosecond);

dsp::spectrum_block noise_spectrum(const dsp::bank_layout& l) {
  dsp::front_end f;
  dsp::design_front_end(f, l);
  dsp::spectrum_block block;
  dsp::make_spectrum_block(l, block);
  const auto in = noise_bytes(static_cast<size_t>(l.size));
  bool ready = false;
  size_t pos = 0;
  while (!ready) pos += dsp::feed_front_end(f, in.data() + 2 * pos, l.size - pos, block, ready);
  return block;
}

// One client per spectrum block, as a worker runs it: its channel, its
// bytes, its queue (a reader takes them out as fast as they come).
void BM_Client(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const dsp::bank_layout l = quenna_layout();
  dsp::spectrum_block block = noise_spectrum(l);
  dsp::bank_channel ch;
  if (!dsp::design_channel(ch, l, 1234567, rate)) {
    state.SkipWithError("channel refused");
    return;
  }
  quenna::byte_ring ring;
  quenna::ring_resize(ring, quenna::queue_capacity_for(rate));
  std::vector<dsp::cf32> out;
  std::vector<uint8_t> bytes, taken(1 << 20);
  for (auto _ : state) {
    out.clear();
    dsp::run_channel(ch, block, out);
    ++block.sequence;
    bytes.resize(2 * out.size());
    dsp::convert_to_u8(out.data(), out.size(), 128.0f, bytes.data());
    quenna::ring_push(ring, bytes.data(), bytes.size());
    quenna::ring_take(ring, taken.data(), taken.size());
  }
  state.counters["core_%"] = core_share(static_cast<double>(l.advance) / FS);
}
BENCHMARK(BM_Client)->Arg(250000)->Arg(2048000)->Unit(benchmark::kMicrosecond);

// The same client from a time-domain down-converter of its own: the radio's
// bytes to floats, mixer and low-pass at 20 MS/s, decimation by a whole
// factor (80 for 250 kS/s; 10, 2 MS/s, the nearest to 2.048 MS/s), its bytes.
void BM_TimeDomainClient(benchmark::State& state) {
  const int32_t factor = static_cast<int32_t>(state.range(0));
  dsp::iq_decimator d;
  if (!dsp::design_iq_decimator(d, FS, 1234567, factor)) {
    state.SkipWithError("decimator refused");
    return;
  }
  const auto radio = noise_bytes(RADIO_BLOCK);
  std::vector<dsp::cf32> in(RADIO_BLOCK), out;
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    for (size_t i = 0; i < RADIO_BLOCK; ++i)
      in[i] = dsp::cf32(radio[2 * i] / 128.0f, radio[2 * i + 1] / 128.0f);
    out.clear();
    dsp::run_iq_decimator(d, in.data(), in.size(), out);
    bytes.resize(2 * out.size());
    dsp::convert_to_u8(out.data(), out.size(), 128.0f, bytes.data());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["core_%"] = core_share(static_cast<double>(RADIO_BLOCK) / FS);
  state.counters["taps"] = d.taps;
}
BENCHMARK(BM_TimeDomainClient)->Arg(80)->Arg(10)->Unit(benchmark::kMicrosecond);

// --- end to end --------------------------------------------------------------

int connect_to(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// state.range(0) clients at 250 kS/s, spread over the band, reading flat out
// for 10 s. The virtual radio renders its scene inside the server's process,
// so its own share (BM_EndToEnd/0, no clients) is part of every figure.
void BM_EndToEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testsupport::temp_dir dir;
    const int port = testsupport::free_port();
    const std::string scene =
        "scene:periodic;fm:freq=96M,tone=1k,dev=5k,level=0.2;am:freq=104M,tone=700,level=0.2";
    testsupport::process server({testsupport::quenna_path(), "-p", std::to_string(port), "-c", "64",
                                 "-f", "100M", "-s", "20M"},
                                testsupport::radio_env({{"VRADIO_SOURCE", scene}}), dir.file("out"),
                                dir.file("err"));
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) {
        state.SkipWithError("no connection");
        return;
      }
      const uint32_t rate = 250000;
      const uint32_t freq = static_cast<uint32_t>(100000000 - 7500000 + i * 234375);
      const uint8_t cmds[10] = {0x02,
                                static_cast<uint8_t>(rate >> 24),
                                static_cast<uint8_t>(rate >> 16),
                                static_cast<uint8_t>(rate >> 8),
                                static_cast<uint8_t>(rate),
                                0x01,
                                static_cast<uint8_t>(freq >> 24),
                                static_cast<uint8_t>(freq >> 16),
                                static_cast<uint8_t>(freq >> 8),
                                static_cast<uint8_t>(freq)};
      if (send(fd, cmds, sizeof cmds, MSG_NOSIGNAL) != sizeof cmds) {
        state.SkipWithError("no command");
        return;
      }
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reading([&] {
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      std::vector<uint8_t> buffer(1 << 16);
      while (!stop) {
        if (p.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (pollfd& q : p) {
          if (!(q.revents & POLLIN)) continue;
          const ssize_t got = recv(q.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got > 0) received += static_cast<uint64_t>(got);
        }
      }
    });
    // Settled: the clients' backlog from before their commands has gone.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = testsupport::process_cpu_seconds(server.pid());
    const uint64_t bytes0 = received;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = testsupport::process_cpu_seconds(server.pid());
    const uint64_t bytes1 = received;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    reading.join();
    for (int fd : fds) close(fd);
    server.interrupt();
    server.wait_for(std::chrono::seconds(10));
    state.counters["server_core_%"] = 100 * (cpu1 - cpu0) / wall;
    state.counters["client_MS/s"] =
        clients ? static_cast<double>(bytes1 - bytes0) / 2 / wall / clients / 1e6 : 0;
  }
}
BENCHMARK(BM_EndToEnd)->Arg(0)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 64 clients at 250 kS/s that never read, at 20 MS/s in real time: resident
// memory idle, and once every queue (4 s, 2 MB) has filled, against idle +
// the 64 caps.
void BM_SilentClients(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::temp_dir dir;
    const int port = testsupport::free_port();
    testsupport::process server(
        {testsupport::quenna_path(), "-p", std::to_string(port), "-c", "64", "-f", "100M", "-s",
         "20M"},
        testsupport::radio_env({{"VRADIO_SOURCE", "scene:periodic;fm:freq=96M,level=0.2"}}),
        dir.file("out"), dir.file("err"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = rss_kib(server.pid());
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      const int fd = connect_to(port);
      const int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const uint8_t rate[5] = {0x02, 0x00, 0x03, 0xD0, 0x90};  // 250000
      send(fd, rate, sizeof rate, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const long full = rss_kib(server.pid());
    for (int fd : fds) close(fd);
    server.interrupt();
    server.wait_for(std::chrono::seconds(10));
    state.counters["idle_MiB"] = idle / 1024.0;
    state.counters["full_MiB"] = full / 1024.0;
    state.counters["over_caps_MiB"] = (full - idle) / 1024.0 - 64 * 2000000 / 1048576.0;
  }
}
BENCHMARK(BM_SilentClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
