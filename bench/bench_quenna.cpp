// quenna on the virtual radio: how fast it serves a loopback client that reads
// flat out, and how much CPU it needs at the HackRF's top rate in real time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

struct running_server {
  running_server(const env_list& radio, std::vector<std::string> args) : port(free_port()) {
    std::vector<std::string> argv = {quenna_path(), "-p", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<process>(argv, radio_env(radio), dir.file("out"), dir.file("err"));
  }
  ~running_server() {
    proc->kill();
    proc->wait_for(10s);
  }
  // The client's socket after the 12-byte header, or -1.
  int connect_client() {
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
  // utime + stime of the whole server process, in clock ticks.
  long cpu_ticks() const {
    std::istringstream in(read_file("/proc/" + std::to_string(proc->pid()) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    // Fields 14 and 15 (1-based); the command name has no blanks here.
    return std::stol(fields.at(13)) + std::stol(fields.at(14));
  }
  temp_dir dir;
  int port;
  std::unique_ptr<process> proc;
};

// Reads until `bytes` have arrived; returns the count read.
size_t drain(int fd, std::vector<char>& buffer, size_t bytes) {
  size_t total = 0;
  while (total < bytes) {
    const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  return total;
}

// The virtual radio at full speed; the client reads 256 MB per iteration.
void BM_ThroughputToLoopbackClient(benchmark::State& state) {
  running_server server(
      {{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", std::to_string(state.range(0))}},
      {"-s", "20e6"});
  const int fd = server.connect_client();
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<char> buffer(4 << 20);
  drain(fd, buffer, 64 << 20);  // warm up
  size_t total = 0;
  for (auto _ : state) {
    const size_t got = drain(fd, buffer, 256 << 20);
    if (got < (256u << 20)) {
      state.SkipWithError("stream ended early");
      break;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  close(fd);
}
BENCHMARK(BM_ThroughputToLoopbackClient)
    ->Arg(262144)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// A plain sender: a process of its own, as the server is, that sends one
// 256 KiB buffer over and over on a blocking loopback socket after the same
// 12-byte header. What a server could reach at best on this machine, for the
// reader below.
struct plain_sender {
  plain_sender() : block(262144, 0x55) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    listen(listener, 1);
    child = fork();
    if (child == 0) {
      // Only system calls from here: the buffer was made before the fork.
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && send(fd, "RTL0\0\0\0\1\0\0\0\5", 12, MSG_NOSIGNAL) == 12) {
        while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
      }
      _exit(0);
    }
    close(listener);
  }
  ~plain_sender() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  // The client's socket after the header, or -1.
  int connect_client() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::vector<char> header(12);
    if (drain(fd, header, 12) < 12) return -1;
    return fd;
  }
  std::vector<char> block;
  int port = 0;
  pid_t child = -1;
};

// utime + stime of a process, in clock ticks.
long process_cpu_ticks(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // Fields 14 and 15 (1-based); the command names here have no blanks.
  return fields.size() > 14 ? std::stol(fields[13]) + std::stol(fields[14]) : 0;
}

struct reading {
  double mb_per_s = 0;      // 0 if the stream ended early
  double cpu_s_per_gb = 0;  // the sending process's CPU time per GB read
};

// What a reader reading as fast as it can gets from the socket, over `bytes`
// after a warm-up, and what it cost the sender (process `sender`).
reading read_flat_out(int fd, size_t bytes, pid_t sender) {
  std::vector<char> buffer(4 << 20);
  if (drain(fd, buffer, 64 << 20) < (64u << 20)) return {};
  const long ticks_before = process_cpu_ticks(sender);
  const auto t0 = std::chrono::steady_clock::now();
  if (drain(fd, buffer, bytes) < bytes) return {};
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(process_cpu_ticks(sender) - ticks_before) /
                     static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(bytes) / 1e6 / seconds, cpu / (static_cast<double>(bytes) / 1e9)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The plain sender and quenna (256 KiB blocks), one after the other, each time
// afresh, to the same reader. Machine load shifts both alike within a pair, so
// the ratio is judged per pair and the median of the pairs is the figure.
//
// The second argument paces the virtual radio at that many times what the
// reader has just taken from the plain sender, so the radio always outruns
// the reader and the server drops blocks all the while; 0 lets it deliver as
// fast as the callback returns. That is no device's behaviour (a HackRF makes
// at most 40 MB/s): the block generator then spends a core writing some
// 10 GB/s, every block is copied in only for most to be dropped, and that
// memory traffic, not the server's path, sets what the reader gets.
void BM_QuennaVersusPlainSender(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const int64_t radio_times_reader = state.range(1);
  const size_t bytes = 1u << 30;
  std::vector<double> quenna_rates, plain_rates, ratios, quenna_cpu, plain_cpu;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      reading q, p;
      {
        plain_sender sender;
        const int fd = sender.connect_client();
        if (fd >= 0) p = read_flat_out(fd, bytes, sender.child);
        if (fd >= 0) close(fd);
      }
      // 20 MS/s of byte pairs is 40 MB/s in real time.
      const std::string speed =
          radio_times_reader == 0
              ? "max"
              : std::to_string(p.mb_per_s * static_cast<double>(radio_times_reader) / 40);
      {
        running_server server({{"VRADIO_SPEED", speed}, {"VRADIO_BLOCK_BYTES", "262144"}},
                              {"-s", "20e6"});
        const int fd = server.connect_client();
        if (fd >= 0) q = read_flat_out(fd, bytes, server.proc->pid());
        if (fd >= 0) close(fd);
      }
      if (q.mb_per_s <= 0 || p.mb_per_s <= 0) {
        state.SkipWithError("a stream ended early");
        return;
      }
      quenna_rates.push_back(q.mb_per_s);
      plain_rates.push_back(p.mb_per_s);
      ratios.push_back(q.mb_per_s / p.mb_per_s);
      quenna_cpu.push_back(q.cpu_s_per_gb);
      plain_cpu.push_back(p.cpu_s_per_gb);
    }
  }
  state.counters["quenna_MB/s"] = median(quenna_rates);
  state.counters["plain_MB/s"] = median(plain_rates);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  // CPU seconds per GB sent: quenna's counts the virtual radio's thread, which
  // makes more blocks than the reader takes.
  state.counters["quenna_cpu_s/GB"] = median(quenna_cpu);
  state.counters["plain_cpu_s/GB"] = median(plain_cpu);
}
BENCHMARK(BM_QuennaVersusPlainSender)
    ->ArgNames({"pairs", "radio_x_reader"})
    ->Args({15, 2})
    ->Args({15, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 20 MS/s in real time (40 MB/s): the server's share of one core over 5 s,
// the virtual radio's own block generation included.
void BM_CpuAtTopRateInRealTime(benchmark::State& state) {
  running_server server({{"VRADIO_SPEED", "1"}}, {"-s", "20e6"});
  const int fd = server.connect_client();
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<char> buffer(4 << 20);
  drain(fd, buffer, 40 << 20);  // one second to settle
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  double cpu_share = 0;
  size_t total = 0;
  for (auto _ : state) {
    const long before = server.cpu_ticks();
    const auto t0 = std::chrono::steady_clock::now();
    total += drain(fd, buffer, 200 << 20);  // 5 s of samples
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_share = static_cast<double>(server.cpu_ticks() - before) / ticks_per_second / seconds;
    state.counters["stream_MB/s"] = static_cast<double>(200 << 20) / 1e6 / seconds;
  }
  state.counters["server_cpu_%"] = cpu_share * 100;
  state.SetBytesProcessed(static_cast<int64_t>(total));
  close(fd);
}
BENCHMARK(BM_CpuAtTopRateInRealTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// No client: the listener wakes once a second and should use no CPU between.
void BM_IdleListenerCpu(benchmark::State& state) {
  running_server server({}, {});
  wait_until(
      [&] { return read_file(server.dir.file("out")).find("listening") != std::string::npos; },
      20s);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  double cpu_share = 0;
  for (auto _ : state) {
    const long before = server.cpu_ticks();
    std::this_thread::sleep_for(5s);
    cpu_share = static_cast<double>(server.cpu_ticks() - before) / ticks_per_second / 5;
  }
  state.counters["server_cpu_%"] = cpu_share * 100;
}
BENCHMARK(BM_IdleListenerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
