// Rate conversion: the converter alone on one core, in input samples (I/Q
// pairs) per second, and the whole server's CPU while it serves a client at
// 250 kS/s from the radio's 2 MS/s in real time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/rate_converter.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// One radio block (the library's 262144 bytes) of noise-like bytes per call.
void BM_ConverterAlone(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  std::vector<uint8_t> in(262144);
  uint32_t seed = 1;
  for (uint8_t& b : in) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  dsp::rate_converter c;
  dsp::reset_converter(c, factor);
  std::vector<uint8_t> out(dsp::converted_size_bound(c, in.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp::convert_block(c, in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size() / 2));
  state.counters["taps"] = static_cast<double>(c.taps.size());
}
// 8: 250 kS/s from 2 MS/s; 2: 1.024 MS/s from 2.048 MS/s; 7 and 80 for the shape of the cost.
BENCHMARK(BM_ConverterAlone)->Arg(8)->Arg(2)->Arg(7)->Arg(80)->Unit(benchmark::kMicrosecond);

// Designing the filter happens on the radio's thread when the rate changes.
void BM_FilterDesign(benchmark::State& state) {
  for (auto _ : state) {
    dsp::rate_converter c;
    dsp::reset_converter(c, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(c.taps.data());
  }
}
BENCHMARK(BM_FilterDesign)->Arg(8)->Arg(dsp::MAX_DECIMATION)->Unit(benchmark::kMicrosecond);

// Connects and reads the 12-byte header; -1 if the server never answered.
int connect_client(int port) {
  int fd = -1;
  wait_until(
      [&] {
        if (fd >= 0) close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      },
      20s);
  char header[12];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t r = recv(fd, header + got, sizeof header - got, 0);
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  return fd;
}

size_t drain(int fd, std::vector<char>& buffer, size_t bytes) {
  size_t total = 0;
  while (total < bytes) {
    const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return std::stol(fields.at(13)) + std::stol(fields.at(14));
}

// The radio at 2 MS/s in real time (silence, so that the virtual radio's own
// share stays small); the client takes 250 kS/s for 5 s.
void BM_ServerCpuConvertingTo250k(benchmark::State& state) {
  temp_dir dir;
  const int port = free_port();
  process server({quenna_path(), "-p", std::to_string(port), "-s", "250000"}, radio_env({}),
                 dir.file("out"), dir.file("err"));
  const int fd = connect_client(port);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<char> buffer(1 << 20);
  const size_t per_second = 2 * 250000;
  drain(fd, buffer, per_second);  // one second to settle
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  double cpu_share = 0;
  for (auto _ : state) {
    const long before = cpu_ticks(server.pid());
    const auto t0 = std::chrono::steady_clock::now();
    const size_t got = drain(fd, buffer, 5 * per_second);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_share = static_cast<double>(cpu_ticks(server.pid()) - before) / ticks_per_second / seconds;
    state.counters["client_kS/s"] = static_cast<double>(got) / 2 / 1e3 / seconds;
  }
  state.counters["server_cpu_%"] = cpu_share * 100;
  close(fd);
  server.kill();
  server.wait_for(10s);
}
BENCHMARK(BM_ServerCpuConvertingTo250k)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
