// quenna publishing channels on ZeroMQ, end to end: the real server on the
// virtual radio at 20 MS/s in real time, N channels at 250 kS/s published on
// loopback, one subscriber each reading flat out. Reports the server's CPU
// (share of one core), what each subscriber received against its rate, and
// the blocks the server published that no subscriber received (an upper
// bound on the drops: it includes the few sent before the subscribers joined).
// N = 0 is the shared capture with nothing published: its cost is in every
// figure, so a channel's own is (figure(N) - figure(0)) / N.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

std::vector<std::string> endpoints_of(const std::string& out) {
  std::vector<std::string> found;
  const std::regex line(R"(publishing \d+ Hz at \d+ S/s on (\S+)\n)");
  for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
    found.push_back((*i)[1]);
  return found;
}

void BM_PublishedChannels(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  constexpr int64_t RATE = 250000;
  for (auto _ : state) {
    testsupport::temp_dir dir;
    std::vector<std::string> argv = {testsupport::quenna_path(),
                                     "-p",
                                     std::to_string(testsupport::free_port()),
                                     "-f",
                                     "100M",
                                     "-s",
                                     "20M"};
    // Without channels, -c 2 makes the same shared capture.
    if (channels == 0) argv.insert(argv.end(), {"-c", "2"});
    for (int i = 0; i < channels; ++i) {
      const int64_t centre = 100000000 - 7500000 + i * 937500;
      argv.insert(argv.end(), {"-z", std::to_string(centre) + ",250k,tcp://127.0.0.1:*"});
    }
    const std::string scene =
        "scene:periodic;fm:freq=96M,tone=1k,dev=5k,level=0.2;am:freq=104M,tone=700,level=0.2";
    testsupport::process server(argv, testsupport::radio_env({{"VRADIO_SOURCE", scene}}),
                                dir.file("out"), dir.file("err"));
    if (!testsupport::wait_until(
            [&] {
              return server.out().find("share the capture") != std::string::npos &&
                     endpoints_of(server.out()).size() == static_cast<size_t>(channels);
            },
            std::chrono::seconds(30))) {
      state.SkipWithError("quenna did not start");
      return;
    }
    void* context = zmq_ctx_new();
    std::vector<void*> subs;
    for (const std::string& e : endpoints_of(server.out())) {
      void* s = zmq_socket(context, ZMQ_SUB);
      const int linger = 0;
      zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
      zmq_setsockopt(s, ZMQ_SUBSCRIBE, "", 0);
      zmq_connect(s, e.c_str());
      subs.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> items{0}, messages{0};
    std::thread reading([&] {
      std::vector<zmq_pollitem_t> p;
      for (void* s : subs) p.push_back({s, 0, ZMQ_POLLIN, 0});
      std::vector<char> buffer(1 << 16);
      while (!stop) {
        if (p.empty() || zmq_poll(p.data(), static_cast<int>(p.size()), 100) <= 0) {
          if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        for (zmq_pollitem_t& q : p) {
          if (!(q.revents & ZMQ_POLLIN)) continue;
          for (;;) {
            const int got = zmq_recv(q.socket, buffer.data(), buffer.size(), ZMQ_DONTWAIT);
            if (got < 0) break;
            items += static_cast<uint64_t>(got) / 8;
            ++messages;
          }
        }
      }
    });
    // Settled: every subscriber connected and its first messages in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = testsupport::process_cpu_seconds(server.pid());
    const uint64_t items0 = items;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = testsupport::process_cpu_seconds(server.pid());
    const uint64_t items1 = items;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    reading.join();
    for (void* s : subs) zmq_close(s);
    zmq_ctx_term(context);
    server.interrupt();
    server.wait_for(std::chrono::seconds(10));
    // The server's own count of blocks published, against what arrived.
    uint64_t published = 0;
    const std::string out = server.out();
    const std::regex line(R"(: (\d+) blocks in all\n)");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
      published += std::stoull((*i)[1]);
    state.counters["server_core_%"] = 100 * (cpu1 - cpu0) / wall;
    state.counters["per_channel_kS/s"] =
        channels ? static_cast<double>(items1 - items0) / wall / channels / 1e3 : 0;
    state.counters["expected_kS/s"] = channels ? RATE / 1e3 : 0;
    state.counters["blocks_published"] = static_cast<double>(published);
    state.counters["blocks_received"] = static_cast<double>(messages.load());
    state.counters["unreceived_blocks"] =
        static_cast<double>(published > messages ? published - messages : 0);
  }
}
BENCHMARK(BM_PublishedChannels)->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
