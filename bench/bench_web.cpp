// quenna -w at a 20 MS/s capture: what a listener adds (its bank channel, its
// demodulator, its audio frames) per mode, what the spectrum rows cost, and
// end to end the server's CPU on the virtual radio in real time with pages
// watching and 0, 1 and 8 of them listening. "core_%" is the share of one core
// the stage needs to keep up in real time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <utility>
//
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsp/channel_bank.h"
#include "quenna/web_members.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int64_t FS = 20000000;

// A few spectrum blocks of noise, as the bank's front end makes them.
struct blocks {
  dsp::bank_layout layout;
  dsp::front_end front;
  std::vector<dsp::spectrum_block> made;
  blocks() {
    dsp::design_bank_layout(layout, FS, false);
    dsp::design_front_end(front, layout);
    std::vector<int8_t> bytes(2 * static_cast<size_t>(layout.advance) * 9);
    uint32_t s = 1;
    for (int8_t& b : bytes) {
      s = s * 1664525u + 1013904223u;
      b = static_cast<int8_t>(static_cast<int>(s >> 24) / 8);
    }
    size_t at = 0;
    while (made.size() < 8) {
      dsp::spectrum_block b;
      dsp::make_spectrum_block(layout, b);
      bool ready = false;
      while (!ready)
        at += dsp::feed_front_end(front, bytes.data() + 2 * at, bytes.size() / 2 - at, b, ready);
      made.push_back(std::move(b));
    }
  }
};

benchmark::Counter core_share(double capture_seconds_per_iteration) {
  return benchmark::Counter(
      capture_seconds_per_iteration / 100,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One listener per block of the bank, as the service runs it.
void BM_Listener(benchmark::State& state) {
  static blocks b;
  const dsp::listen_mode_info& mode = dsp::LISTEN_MODES[state.range(0)];
  quenna::web_listener l;
  l.band = {100000000, FS};
  l.layout = b.layout;
  uint64_t frames = 0;
  l.deliver = [&](quenna::shared_frame) { ++frames; };
  quenna::request_listening(l, {true, 101000000, mode.mode, mode.default_bandwidth, -60.0});
  int64_t sequence = 0;
  for (auto _ : state) {
    dsp::spectrum_block& block = b.made[static_cast<size_t>(sequence % 8)];
    block.sequence = sequence++;
    l.run_block(block);
  }
  state.SetLabel(std::string(mode.name));
  state.counters["core_%"] = core_share(static_cast<double>(b.layout.advance) / FS);
}
BENCHMARK(BM_Listener)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_SpectrumRows(benchmark::State& state) {
  static blocks b;
  quenna::spectrum_member m;
  quenna::prepare_spectrum(m, b.layout, {100000000, FS}, [](quenna::shared_frame) {});
  int64_t sequence = 0;
  for (auto _ : state) {
    dsp::spectrum_block& block = b.made[static_cast<size_t>(sequence % 8)];
    block.sequence = sequence++;
    m.run_block(block);
  }
  state.counters["core_%"] = core_share(static_cast<double>(b.layout.advance) / FS);
}
BENCHMARK(BM_SpectrumRows)->Unit(benchmark::kMicrosecond);

// A page that reads everything on the shared I/O thread.
struct page {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::atomic<uint64_t>* frames;
  page(asio::io_context& io, std::atomic<uint64_t>* f) : ws(io), frames(f) {}
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t n) {
      if (ec) return;
      ++*frames;
      buffer.consume(n);
      read();
    });
  }
};

// range(0) listeners, each on a page of its own, on AM and NBFM stations
// over the band; with none, one page watches the rows. 10 s measured after 2.
void BM_WebEndToEnd(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testsupport::temp_dir dir;
    const int port = testsupport::free_port(), web = testsupport::free_port();
    std::string scene = "scene:periodic;noise:level=0.01";
    for (int i = 0; i < 8; ++i)
      scene += std::string(i % 2 ? ";fm:freq=" : ";am:freq=") + std::to_string(93 + 2 * i) +
               "M,tone=1k,level=0.05";
    testsupport::process server({testsupport::quenna_path(), "-p", std::to_string(port), "-f",
                                 "100M", "-s", "20M", "-w", "127.0.0.1:" + std::to_string(web)},
                                testsupport::radio_env({{"VRADIO_SOURCE", scene}}), dir.file("out"),
                                dir.file("err"));
    testsupport::wait_until([&] { return server.out().find("live page") != std::string::npos; },
                            std::chrono::seconds(20));
    asio::io_context io;
    std::atomic<uint64_t> frames{0};
    std::vector<std::unique_ptr<page>> pages;
    for (int i = 0; i < std::max(1, listeners); ++i) {
      auto p = std::make_unique<page>(io, &frames);
      beast::error_code ec;
      beast::get_lowest_layer(p->ws).connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(web)), ec);
      if (!ec) p->ws.handshake("127.0.0.1", "/ws", ec);
      if (ec) {
        state.SkipWithError("no page");
        return;
      }
      if (i < listeners) {
        const bool fm = i % 2;
        const std::string text = std::string(R"({"type":"listen","frequency":)") +
                                 std::to_string(93000000 + 2000000 * (i % 8)) + R"(,"mode":")" +
                                 (fm ? "nbfm" : "am") + R"(","bandwidth":)" +
                                 (fm ? "12500" : "10000") + R"(,"squelch":null})";
        p->ws.write(asio::buffer(text), ec);
      }
      p->read();
      pages.push_back(std::move(p));
    }
    std::thread reading([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = testsupport::process_cpu_seconds(server.pid());
    const uint64_t frames0 = frames;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = testsupport::process_cpu_seconds(server.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t frames1 = frames;
    server.interrupt();
    server.wait_for(std::chrono::seconds(10));
    io.stop();
    reading.join();
    state.counters["server_core_%"] = 100 * (cpu1 - cpu0) / wall;
    state.counters["frames/s"] = static_cast<double>(frames1 - frames0) / wall;
  }
}
BENCHMARK(BM_WebEndToEnd)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
