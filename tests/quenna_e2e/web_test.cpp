// quenna -w on the virtual radio, with a WebSocket and HTTP client of the
// test's own: the rows show the scene's stations, listeners hear their own
// station, and a page that breaks the rules is closed alone.
#include <gtest/gtest.h>

#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace testsupport;
using nlohmann::json;

// 4 MHz around 100 MHz: AM with 1 kHz at -750 kHz, NBFM with 700 Hz at +1 MHz,
// a carrier at -500 kHz (-26 dB on the rows' scale), a little noise.
constexpr int64_t CENTRE = 100000000;
constexpr int64_t RATE = 4000000;
constexpr int64_t AM_HZ = 99250000, FM_HZ = 101000000, CARRIER_HZ = 99500000;
const std::string SCENE =
    "scene:periodic;am:freq=99.25M,tone=1k,depth=0.6,level=0.2;fm:freq=101M,tone=700,dev=2.5k,"
    "level=0.2;carrier:freq=99.5M,level=0.05;noise:level=0.01";

std::string speed() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "0.25";
#else
  return "1";
#endif
}

struct audio_frame {
  uint8_t flags = 0;
  uint32_t rate = 0;
  uint64_t index = 0;
  float level = 0;
  std::vector<int16_t> samples;
};

template <typename T>
T get_le(const uint8_t* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);  // the test machine is little-endian, as the frames are
  return v;
}

// A page: its own I/O thread reads everything into lists; sends go through
// that thread too.
class page {
 public:
  ~page() {
    asio::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  bool open(int port, const std::string& path = "/ws") {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(patience(10s));
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    if (ec) return false;
    bool done = false;
    ws_.async_handshake("127.0.0.1", path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    io_.run_for(patience(10s));
    io_.restart();
    if (!done || ec) return false;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(1 << 20);
    read();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void send(std::string text, bool binary = false) {
    asio::post(io_, [this, text = std::move(text), binary] {
      out_.push_back({std::move(text), binary});
      if (out_.size() == 1) write();
    });
  }

  size_t rows() {
    std::lock_guard l(lock_);
    return rows_.size();
  }
  std::vector<std::vector<uint8_t>> row_list() {
    std::lock_guard l(lock_);
    return rows_;
  }
  std::vector<audio_frame> audio() {
    std::lock_guard l(lock_);
    return audio_;
  }
  std::vector<json> texts(const std::string& type) {
    std::lock_guard l(lock_);
    std::vector<json> out;
    for (const json& j : texts_)
      if (j.value("type", "") == type) out.push_back(j);
    return out;
  }
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        close_code_ = ws_.reason().code;
        closed_ = true;
        return;
      }
      const auto data = buffer_.cdata();
      const uint8_t* p = static_cast<const uint8_t*>(data.data());
      const size_t n = data.size();
      {
        std::lock_guard l(lock_);
        if (ws_.got_text()) {
          texts_.push_back(json::parse(std::string(reinterpret_cast<const char*>(p), n)));
        } else if (n >= 20 && p[0] == 1) {
          rows_.emplace_back(p, p + n);
        } else if (n >= 20 && p[0] == 2) {
          audio_frame f;
          f.flags = p[1];
          const uint16_t k = get_le<uint16_t>(p + 2);
          f.rate = get_le<uint32_t>(p + 4);
          f.index = get_le<uint64_t>(p + 8);
          f.level = get_le<float>(p + 16);
          if (n == 20 + 2u * k) {
            f.samples.resize(k);
            std::memcpy(f.samples.data(), p + 20, 2u * k);
          }
          audio_.push_back(std::move(f));
        }
      }
      buffer_.consume(n);
      read();
    });
  }

  void write() {
    ws_.text(!out_.front().second);
    ws_.async_write(asio::buffer(out_.front().first), [this](beast::error_code ec, size_t) {
      out_.pop_front();
      if (!ec && !out_.empty()) write();
    });
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> out_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> rows_;
  std::vector<audio_frame> audio_;
  std::vector<json> texts_;
  std::atomic<bool> closed_{false};
  std::atomic<int> close_code_{0};
};

// One HTTP request; the status, or 0 when none came.
int http_status(int port, http::verb method, const std::string& target,
                std::string* body = nullptr) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                 ec);
  if (ec) return 0;
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return 0;
  if (body) *body = response.body();
  return static_cast<int>(response.result_int());
}

// quenna with -w on a port of its own, tried again on another if a test
// running beside took it first.
struct web_server {
  std::unique_ptr<server> s;
  int web_port = 0;
  explicit web_server(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      web_port = free_port();
      std::vector<std::string> args = {"-f", "100M", "-s",
                                       "4M", "-w",   "127.0.0.1:" + std::to_string(web_port)};
      args.insert(args.end(), extra.begin(), extra.end());
      s = std::make_unique<server>(
          std::initializer_list<std::pair<std::string, std::string>>{{"VRADIO_SOURCE", SCENE},
                                                                     {"VRADIO_SPEED", speed()}},
          args);
      if (s->proc->running() || s->err().find("Cannot serve the page") == std::string::npos) break;
    }
  }
};

size_t bin_of(int64_t hz, size_t bins) {
  return static_cast<size_t>(static_cast<double>(hz - (CENTRE - RATE / 2)) / RATE * bins);
}

std::vector<double> samples_of(const std::vector<audio_frame>& frames, size_t skip) {
  std::vector<double> x;
  for (size_t i = skip; i < frames.size(); ++i)
    for (int16_t v : frames[i].samples) x.push_back(v);
  return x;
}

TEST(Web, RowsShowTheStationsAndTheStateArrives) {
  web_server w;
  ASSERT_TRUE(w.s->proc->running()) << w.s->err();
  page p;
  ASSERT_TRUE(p.open(w.web_port));
  ASSERT_TRUE(wait_until([&] { return p.rows() >= 30; }, patience(30s)));
  const auto rows = p.row_list();
  uint32_t last = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint8_t* r = rows[i].data();
    const uint16_t n = get_le<uint16_t>(r + 2);
    ASSERT_EQ(rows[i].size(), 20u + n);
    EXPECT_EQ(get_le<uint64_t>(r + 8), static_cast<uint64_t>(CENTRE));
    EXPECT_EQ(get_le<uint32_t>(r + 16), static_cast<uint32_t>(RATE));
    // In order, each once (a page that falls behind, as a starved test may,
    // loses rows: the sequence then jumps).
    if (i > 0) {
      EXPECT_GT(get_le<uint32_t>(r + 4), last);
    }
    last = get_le<uint32_t>(r + 4);
  }
  const std::vector<uint8_t>& row = rows.back();
  const size_t n = row.size() - 20;
  const uint8_t* bins = row.data() + 20;
  std::vector<uint8_t> sorted(bins, bins + n);
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
  const double floor_db = sorted[n / 2] / 2.0 - 127.5;
  for (int64_t hz : {AM_HZ, FM_HZ, CARRIER_HZ}) {
    const size_t b = bin_of(hz, n);
    const uint8_t peak = *std::max_element(bins + b - 1, bins + b + 2);
    EXPECT_GT(peak / 2.0 - 127.5, floor_db + 30) << hz;
    if (hz != CARRIER_HZ) {
      // A station of level 0.2 (-14 dB in all; AM's carrier alone -18 dB)
      // stays inside the scale, which ends at 0 dB.
      EXPECT_GT(peak / 2.0 - 127.5, -21) << hz;
      EXPECT_LT(peak / 2.0 - 127.5, -10) << hz;
    }
  }
  // Far from the stations the floor is the noise: 0.01 RMS over 4 MHz is -40
  // dB, -70 dB in a display bin of 3.9 kHz.
  EXPECT_NEAR(floor_db, -70, 3);
  const uint8_t carrier =
      *std::max_element(bins + bin_of(CARRIER_HZ, n) - 1, bins + bin_of(CARRIER_HZ, n) + 2);
  EXPECT_NEAR(carrier / 2.0 - 127.5, -26, 1);
  // Status once a second; channels with no listener hold nothing.
  ASSERT_TRUE(wait_until([&] { return !p.texts("status").empty(); }, patience(10s)));
  const json status = p.texts("status").back();
  EXPECT_EQ(status["centre"], CENTRE);
  EXPECT_EQ(status["rate"], RATE);
  EXPECT_EQ(status["gains"]["lna"], 24);
  EXPECT_TRUE(status["cpu"].is_number());
  EXPECT_TRUE(status["blocks_dropped"].is_number_unsigned());
  ASSERT_FALSE(p.texts("channels").empty());
  EXPECT_TRUE(p.texts("channels").front()["items"].empty());
  // A TCP client shows up among the channels.
  client c;
  ASSERT_TRUE(c.connect_to(w.s->port, 5s));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = p.texts("channels");
        return !all.empty() && all.back()["items"].size() == 1 &&
               all.back()["items"][0]["kind"] == "client";
      },
      patience(10s)));
}

TEST(Web, TwoListenersEachHearTheirOwnStation) {
  web_server w;
  ASSERT_TRUE(w.s->proc->running()) << w.s->err();
  page am, fm;
  ASSERT_TRUE(am.open(w.web_port));
  ASSERT_TRUE(fm.open(w.web_port));
  am.send(R"({"type":"listen","frequency":99250000,"mode":"am","bandwidth":10000,"squelch":null})");
  fm.send(
      R"({"type":"listen","frequency":101000000,"mode":"nbfm","bandwidth":12500,"squelch":-60})");
  // A second of audio after half a second of settling.
  ASSERT_TRUE(wait_until([&] { return am.audio().size() >= 40 && fm.audio().size() >= 40; },
                         patience(60s)));
  for (page* p : {&am, &fm}) {
    const auto frames = p->audio();
    const auto listening = p->texts("listening");
    ASSERT_EQ(listening.size(), 1u);
    uint64_t index = 0;
    for (const audio_frame& f : frames) {
      EXPECT_EQ(f.rate, 12000u);
      // No overlap; a gap only where frames were dropped for a page that lagged.
      EXPECT_GE(f.index, index);
      index = f.index;
      EXPECT_GE(f.samples.size(), 240u);
      EXPECT_LE(f.samples.size(), 600u);
      index += f.samples.size();
    }
    const auto& last = frames.back();
    EXPECT_EQ(last.flags & 1, 1) << "the squelch is open on a station";
    EXPECT_GT(last.level, -30);
  }
  const auto a = samples_of(am.audio(), 12);
  const auto f = samples_of(fm.audio(), 12);
  EXPECT_NEAR(dominant_frequency(a, 12000), 1000, 10);
  EXPECT_NEAR(dominant_frequency(f, 12000), 700, 10);
  EXPECT_GT(sinad_db(a, 12000, 1000), 20);
  EXPECT_GT(sinad_db(f, 12000, 700), 20);
  // Both listeners among the channels, at their stations.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = am.texts("channels");
        if (all.empty()) return false;
        int found = 0;
        for (const json& i : all.back()["items"])
          found += i["kind"] == "listener" && (i["centre"] == AM_HZ || i["centre"] == FM_HZ);
        return found == 2;
      },
      patience(10s)));
  // A squelch above the station's level closes it: silent frames go on.
  am.send(R"({"type":"squelch","squelch":-1})");
  const size_t before = am.audio().size();
  ASSERT_TRUE(wait_until([&] { return am.audio().size() >= before + 10; }, patience(30s)));
  const auto closed = am.audio().back();
  EXPECT_EQ(closed.flags & 1, 0);
  EXPECT_TRUE(
      std::all_of(closed.samples.begin(), closed.samples.end(), [](int16_t v) { return v == 0; }));
  // Ctrl+C with pages listening ends quenna cleanly.
  w.s->proc->interrupt();
  ASSERT_TRUE(w.s->proc->wait_for(patience(20s)));
  EXPECT_EQ(w.s->proc->exit_code(), 0) << w.s->err();
  EXPECT_TRUE(w.s->wait_out("bye!", 1s));
  EXPECT_TRUE(wait_until([&] { return am.closed() && fm.closed(); }, patience(10s)));
}

TEST(Web, RefusalsFloodsAndBigMessagesCloseThatPageAlone) {
  web_server w;
  ASSERT_TRUE(w.s->proc->running()) << w.s->err();
  page good, garbage, flood, big;
  ASSERT_TRUE(good.open(w.web_port));
  ASSERT_TRUE(garbage.open(w.web_port));
  ASSERT_TRUE(flood.open(w.web_port));
  ASSERT_TRUE(big.open(w.web_port));
  // Each refusal gets its message back; the eleventh closes the page.
  garbage.send("not json");
  ASSERT_TRUE(wait_until([&] { return garbage.texts("error").size() == 1; }, patience(10s)));
  garbage.send(R"({"type":"tune","frequency":100000000})");
  ASSERT_TRUE(wait_until([&] { return garbage.texts("error").size() == 2; }, patience(10s)));
  EXPECT_EQ(garbage.texts("error")[1]["message"], "not listening");
  garbage.send("binary", true);
  ASSERT_TRUE(wait_until([&] { return garbage.texts("error").size() == 3; }, patience(10s)));
  EXPECT_FALSE(garbage.closed());
  for (int i = 0; i < 8; ++i) garbage.send(R"({"type":"stop","extra":1})");
  ASSERT_TRUE(wait_until([&] { return garbage.closed(); }, patience(10s)));
  EXPECT_EQ(garbage.close_code(), static_cast<int>(websocket::close_code::policy_error));
  // A hundred good messages at once are a flood (sent again while the page
  // stays open, in case a starved server read the first ones over a second).
  for (int round = 0; round < 20 && !flood.closed(); ++round) {
    for (int i = 0; i < 100; ++i)
      flood.send(
          R"({"type":"listen","frequency":99250000,"mode":"am","bandwidth":10000,"squelch":null})");
    wait_until([&] { return flood.closed(); }, patience(2s));
  }
  ASSERT_TRUE(flood.closed());
  big.send(std::string(5000, ' ') + "{}");
  ASSERT_TRUE(wait_until([&] { return big.closed(); }, patience(10s)));
  EXPECT_TRUE(w.s->wait_out("more than 10 refused messages", patience(5s)));
  EXPECT_TRUE(w.s->wait_out("more than 50 messages a second", patience(5s)));
  EXPECT_TRUE(w.s->wait_out("refused a control: not JSON", patience(5s)));
  // The good page goes on receiving rows, and the server serves new pages.
  const size_t rows = good.rows();
  ASSERT_TRUE(wait_until([&] { return good.rows() >= rows + 10; }, patience(30s)));
  EXPECT_FALSE(good.closed());
  page late;
  EXPECT_TRUE(late.open(w.web_port));
}

TEST(Web, OnlyThePageAndTheSocketAreServed) {
  web_server w;
  ASSERT_TRUE(w.s->proc->running()) << w.s->err();
  std::string body;
  ASSERT_EQ(http_status(w.web_port, http::verb::get, "/", &body), 200);
  EXPECT_NE(body.find("<html"), std::string::npos);
  EXPECT_EQ(http_status(w.web_port, http::verb::get, "/favicon.ico"), 404);
  EXPECT_EQ(http_status(w.web_port, http::verb::get, "/ws"), 404);  // no upgrade asked
  EXPECT_EQ(http_status(w.web_port, http::verb::get, "/../etc/passwd"), 404);
  EXPECT_EQ(http_status(w.web_port, http::verb::post, "/"), 405);
  EXPECT_EQ(http_status(w.web_port, http::verb::delete_, "/ws"), 405);
  page elsewhere;
  EXPECT_FALSE(elsewhere.open(w.web_port, "/other"));
  page fine;
  EXPECT_TRUE(fine.open(w.web_port));
}

TEST(Web, AnAddressThatCannotServeEndsTheStart) {
  // Taken by a first server: the second ends with status 1 and the reason.
  web_server first;
  ASSERT_TRUE(first.s->proc->running()) << first.s->err();
  const auto taken = run({quenna_path(), "-p", std::to_string(free_port()), "-s", "4M", "-w",
                          "127.0.0.1:" + std::to_string(first.web_port)},
                         server_env({{"VRADIO_SOURCE", SCENE}}), patience(30s));
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("Cannot serve the page at 127.0.0.1:"), std::string::npos) << taken.err;
  for (const char* bad :
       {"127.0.0.1", "localhost:8073", "127.0.0.1:0", "127.0.0.1:70000", ":80", "::1:8073"}) {
    const auto r = run({quenna_path(), "-w", bad}, server_env({}), patience(30s));
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_NE(r.err.find("Invalid page address"), std::string::npos) << bad << r.err;
  }
}

}  // namespace
}  // namespace quenna_e2e
