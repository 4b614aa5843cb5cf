// Many clients on one radio (-c above 1): each its own channel of the one
// capture, judged against an ideal down-conversion of the very bytes the
// virtual radio delivered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "../dsp_unit/reference.h"
#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;
using cf = std::complex<float>;

const std::vector<uint8_t> HEADER = {'R', 'T', 'L', '0', 0, 0, 0, 1, 0, 0, 0, 5};

// A band of 4 MHz around 100 MHz: FM at +1 MHz, AM at -750 kHz, a carrier at
// -1.3 MHz and a little noise. The stations' two tones repeat only every 100
// ms (the scene's period), so no two alignments a test tries look alike.
constexpr double FS = 4e6;
constexpr int64_t CENTRE = 100000000;
const std::string SCENE =
    "scene:periodic;fm:freq=101M,tone=1010+730,dev=5k,level=0.3;am:freq=99.25M,tone=730+1010,"
    "depth=0.6,level=0.3;carrier:freq=98.7M,level=0.15;noise:level=0.01";
// The bank at 4 MS/s: 8000-point blocks (500 Hz bins) advancing by 6000, a
// delay of 1000 capture samples; an exact rate R gives 0.75 x R x 8000 / FS
// outputs per block.
constexpr int64_t ADVANCE = 6000;
constexpr double DELAY = 1000;

// Sanitizer builds run the radio at a quarter of real time, so the server
// keeps up on two loaded cores; every rate here is counted in radio samples.
std::string speed() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "0.25";
#else
  return "1";
#endif
}

std::vector<uint8_t> command(uint8_t code, uint32_t p) {
  return {code, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

size_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// A client that reads everything, flat out, on a thread of its own.
struct reader {
  client c;
  std::vector<uint8_t> bytes;
  size_t capture_at_join = 0;  // the capture's size when it connected
  std::atomic<size_t> count{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      std::vector<uint8_t> buffer(1 << 16);
      while (!stop) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = recv(c.fd(), buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        count = bytes.size();
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~reader() { finish(); }
};

bool join(reader& r, const server& s, std::chrono::milliseconds timeout) {
  r.capture_at_join = file_size(s.capture_path);
  if (!r.c.connect_to(s.port, timeout)) return false;
  return r.c.read_exact(12, timeout) == HEADER;
}

std::vector<cf> as_iq(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  std::vector<cf> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = cf((bytes[2 * (from + i)] - 128) / 128.0f, (bytes[2 * (from + i) + 1] - 128) / 128.0f);
  return out;
}

std::vector<cf> capture_of(const server& s) {
  const std::vector<int8_t> raw = read_s8(s.capture_path);
  std::vector<cf> x(raw.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = cf(raw[2 * i] / 128.0f, raw[2 * i + 1] / 128.0f);
  return x;
}

// dsp_test::reference_sample, with each fractional instant's windowed sinc
// computed once: the searches below try thousands of alignments.
struct fast_reference {
  double centre, rate;
  std::map<int64_t, std::vector<double>> kernels;  // by the instant's fraction, in 1e-9

  dsp_test::cd at(const std::vector<cf>& x, int64_t r) {
    const double t = static_cast<double>(r) * FS / rate - DELAY;
    const double half = 32 * FS / rate;
    const int64_t lo = static_cast<int64_t>(std::ceil(t - half));
    const int64_t hi = static_cast<int64_t>(std::floor(t + half));
    const double offset = t - static_cast<double>(lo);
    std::vector<double>& k = kernels[std::llround(offset * 1e9)];
    if (k.empty()) {
      const double fc = 0.45 * rate / FS;
      const double beta = 0.1102 * (120 - 8.7);
      const double norm = dsp_test::bessel_i0(beta);
      for (int64_t n = lo; n <= hi; ++n) {
        const double u = t - static_cast<double>(n);
        const double a = 2 * fc * u;
        const double sinc = a == 0 ? 1 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
        const double q = u / half;
        k.push_back(2 * fc * sinc *
                    dsp_test::bessel_i0(beta * std::sqrt(std::max(0.0, 1 - q * q))) / norm);
      }
    }
    if (lo < 0 || hi >= static_cast<int64_t>(x.size())) return 0;
    const double step = -2 * std::numbers::pi * centre / FS;
    // The mixer's phase at the first tap as the reference takes it, then a
    // step a tap (a thousand steps drift by far less than the bytes resolve).
    dsp_test::cd turn = std::polar(
        1.0, -2 * std::numbers::pi * std::fmod(centre / FS * static_cast<double>(lo), 1.0));
    const dsp_test::cd each = std::polar(1.0, step);
    dsp_test::cd acc = 0;
    for (size_t i = 0; i < k.size(); ++i) {
      const cf v = x[static_cast<size_t>(lo) + i];
      acc += dsp_test::cd(v.real(), v.imag()) * turn * k[i];
      turn *= each;
    }
    return acc;
  }
};

std::vector<dsp_test::cd> ideal(const std::vector<cf>& x, double centre, double rate, int64_t first,
                                size_t count) {
  fast_reference ref{centre, rate, {}};
  std::vector<dsp_test::cd> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = ref.at(x, first + static_cast<int64_t>(i));
  return out;
}

// Where a client's samples lie: the output index its sample 0 would have,
// valid from its first sample at the asked rate on (PROBE_AT comes later).
// A channel starts at the first block b after the client joined, at the
// first rate (2.048 MS/s, 3072 outputs a block); a new rate restarts it d
// blocks later at index (b + d) x its outputs per block. Both are found by
// trying the blocks around the capture's size at the join.
constexpr size_t PROBE_AT = 130000;
int64_t first_index(const std::vector<cf>& x, const std::vector<uint8_t>& bytes, double centre,
                    double rate, size_t capture_at_join) {
  const int64_t kept = static_cast<int64_t>(0.75 * rate * 8000 / FS);
  constexpr int64_t FIRST_KEPT = 3072;
  const int64_t around = static_cast<int64_t>(capture_at_join / 2) / ADVANCE;
  // Spread over 1500 samples, longer than a period of the stations' tones:
  // a short run of a narrow station looks alike at any alignment.
  constexpr size_t PROBE = 16, STRIDE = 97;
  std::vector<cf> probe(PROBE);
  for (size_t i = 0; i < PROBE; ++i) probe[i] = as_iq(bytes, PROBE_AT + i * STRIDE, 1)[0];
  fast_reference ref{centre, rate, {}};
  int64_t best = -1;
  double best_correlation = 0;
  for (int64_t d = 0; d * FIRST_KEPT < static_cast<int64_t>(PROBE_AT) && best_correlation < 0.9995;
       ++d) {
    for (int64_t b = std::max<int64_t>(0, around - 4); b <= around + 80; ++b) {
      const int64_t zero = (b + d) * kept - d * FIRST_KEPT;
      std::vector<dsp_test::cd> want(PROBE);
      for (size_t i = 0; i < PROBE; ++i)
        want[i] = ref.at(x, zero + static_cast<int64_t>(PROBE_AT + i * STRIDE));
      const double r = dsp_test::compare(probe, want).correlation;
      if (r > best_correlation) {
        best_correlation = r;
        best = zero;
      }
    }
  }
  return best;
}

// The client's samples from `from` on, against the ideal ones.
dsp_test::likeness judge(const std::vector<cf>& x, const std::vector<uint8_t>& bytes, double centre,
                         double rate, int64_t first, size_t from, size_t count) {
  return dsp_test::compare(as_iq(bytes, from, count),
                           ideal(x, centre, rate, first + static_cast<int64_t>(from), count));
}

TEST(Channels, EachClientGetsItsStationUndisturbedByAStallerOrARetune) {
  server s({{"VRADIO_SOURCE", SCENE},
            {"VRADIO_SPEED", speed()},
            {"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_CAPTURE", ""}},
           {"-c", "4", "-f", "100M", "-s", "4M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  // input: A on the FM station at 250 kS/s, B on the AM station at 1.024 MS/s.
  reader a, b;
  ASSERT_TRUE(join(a, s, patience(20s)));
  a.c.send_bytes(command(0x02, 250000));
  a.c.send_bytes(command(0x01, 101000000));
  ASSERT_TRUE(join(b, s, patience(20s)));
  b.c.send_bytes(command(0x02, 1024000));
  b.c.send_bytes(command(0x01, 99250000));
  ASSERT_TRUE(s.wait_out("set freq 99250000\n", patience(20s))) << s.out();
  a.start();
  b.start();
  // input: a staller at 250 kS/s that never reads, and C, joining later on
  // A's station and rate.
  client staller;
  ASSERT_TRUE(staller.connect_to(s.port, patience(20s)));
  staller.set_receive_buffer(4096);
  staller.send_bytes(command(0x02, 250000));
  reader c;
  ASSERT_TRUE(wait_until([&] { return file_size(s.capture_path) > 4 * 1000000; }, patience(60s)));
  ASSERT_TRUE(join(c, s, patience(20s)));
  c.c.send_bytes(command(0x02, 250000));
  c.c.send_bytes(command(0x01, 101000000));
  c.start();
  // The staller's queue (4 s of its stream) fills and then loses its oldest.
  ASSERT_TRUE(s.wait_out("reads slower than its stream", patience(120s))) << s.out();
  // input: B retunes onto the FM station, at its own rate.
  const size_t b_before_retune = b.count / 2;
  b.c.send_bytes(command(0x01, 101000000));
  const size_t capture_at_retune = file_size(s.capture_path);
  ASSERT_TRUE(wait_until([&] { return file_size(s.capture_path) > capture_at_retune + 8000000; },
                         patience(60s)));
  a.finish();
  b.finish();
  c.finish();
  const std::vector<cf> x = capture_of(s);

  // verify: A holds its station from its first sample to its last, so none was lost.
  const int64_t a_first = first_index(x, a.bytes, 1e6, 250000, a.capture_at_join);
  ASSERT_GE(a_first, 0);
  const size_t a_samples = a.bytes.size() / 2;
  ASSERT_GT(a_samples, 600000u);  // 2.4 s and more of its stream
  for (size_t at : {PROBE_AT + 10000, a_samples / 2, a_samples - 3000}) {
    SCOPED_TRACE(at);
    const dsp_test::likeness l = judge(x, a.bytes, 1e6, 250000, a_first, at, 2000);
    EXPECT_GE(l.correlation, 0.999);
    EXPECT_NEAR(l.level_db, 0, 0.1);
  }
  // verify: its count is its rate times the radio's samples, within a block
  // and what was on its way (its last sample is no later than the capture).
  const double a_last_capture = (a_first + a_samples) * FS / 250000 - DELAY;
  EXPECT_LE(a_last_capture, static_cast<double>(x.size()) + ADVANCE);

  // verify: B held the AM station until its retune and then the FM station.
  const int64_t b_first = first_index(x, b.bytes, -0.75e6, 1024000, b.capture_at_join);
  ASSERT_GE(b_first, 0);
  {
    const dsp_test::likeness l =
        judge(x, b.bytes, -0.75e6, 1024000, b_first, PROBE_AT + 10000, 4000);
    EXPECT_GE(l.correlation, 0.999);
    EXPECT_NEAR(l.level_db, 0, 0.1);
    const dsp_test::likeness before =
        judge(x, b.bytes, -0.75e6, 1024000, b_first, b_before_retune - 6000, 4000);
    EXPECT_GE(before.correlation, 0.999);
    const dsp_test::likeness after =
        judge(x, b.bytes, 1e6, 1024000, b_first, b.bytes.size() / 2 - 6000, 4000);
    EXPECT_GE(after.correlation, 0.999);
  }

  // verify: C, on A's centre and rate, has A's very bytes from its first on.
  const int64_t c_first = first_index(x, c.bytes, 1e6, 250000, c.capture_at_join);
  ASSERT_GE(c_first, a_first);
  ASSERT_GE(judge(x, c.bytes, 1e6, 250000, c_first, PROBE_AT + 10000, 2000).correlation, 0.999);
  const size_t offset = static_cast<size_t>(c_first - a_first);
  const size_t c_samples = c.bytes.size() / 2;
  ASSERT_GT(c_samples, 100000u);
  // Its first samples may be at its first rate, before its commands came.
  const size_t from = PROBE_AT;
  const size_t common = std::min(c_samples, a_samples - offset) - from;
  size_t differing = 0, first_difference = 0;
  int worst = 0;
  for (size_t i = 2 * from; i < 2 * (from + common); ++i) {
    const int d = std::abs(int(c.bytes[i]) - int(a.bytes[i + 2 * offset]));
    if (d && !differing++) first_difference = i / 2;
    worst = std::max(worst, d);
  }
  EXPECT_EQ(differing, 0u) << "of " << 2 * common << " bytes, the first at sample "
                           << first_difference << ", by up to " << worst;

  // verify: only the staller lost samples.
  const std::string staller_line =
      "client 127.0.0.1:" + std::to_string(local_port(staller.fd())) + " reads slower";
  const std::string out = s.out();
  EXPECT_EQ(count_of(out, "reads slower than its stream"), count_of(out, staller_line)) << out;
  EXPECT_TRUE(s.proc->running());
}

TEST(Channels, AStrongNeighbourIsFarBelowWhatTheCaptureHoldsBesideIt) {
  // input: one strong FM station and nothing else; a client 300 kHz beside
  // it at 250 kS/s with 40 dB of gain. What its channel holds is then only
  // the capture's own 8-bit rounding there (7 steps at that gain); the
  // station, 1.2 channel widths away, must add nothing that shows.
  server s({{"VRADIO_SOURCE", "scene:periodic;fm:freq=101M,tone=1010+730,dev=5k,level=0.5"},
            {"VRADIO_SPEED", speed()},
            {"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_CAPTURE", ""}},
           {"-c", "2", "-f", "100M", "-s", "4M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  reader r;
  ASSERT_TRUE(join(r, s, patience(20s)));
  r.c.send_bytes(command(0x02, 250000));
  r.c.send_bytes(command(0x01, 101300000));
  r.c.send_bytes(command(0x04, 400));
  r.start();
  ASSERT_TRUE(wait_until([&] { return r.count > 2 * (PROBE_AT + 60000); }, patience(60s)));
  r.finish();
  const std::vector<cf> x = capture_of(s);
  const int64_t first = first_index(x, r.bytes, 1.3e6, 250000, r.capture_at_join);
  ASSERT_GE(first, 0);
  // verify: its samples are the capture's, 40 dB up: a neighbour 60 dB down
  // would add half as much again as that rounding, and the likeness would
  // fall below 0.8.
  const dsp_test::likeness l = judge(x, r.bytes, 1.3e6, 250000, first, PROBE_AT + 40000, 4000);
  EXPECT_GE(l.correlation, 0.99);
  EXPECT_NEAR(l.level_db, 40, 0.5);
  std::printf("beside the station: likeness %.5f, level %+.2f dB\n", l.correlation, l.level_db);
}

TEST(Channels, OutsideTheBandIsSilenceAndALineAndOneBeyondNIsClosedAtOnce) {
  server s({{"VRADIO_SOURCE", SCENE}, {"VRADIO_SPEED", speed()}, {"VRADIO_BLOCK_BYTES", "16384"}},
           {"-c", "2", "-f", "100M", "-s", "4M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  client first, second, third;
  ASSERT_TRUE(first.connect_to(s.port, patience(20s)));
  ASSERT_EQ(first.read_exact(12, patience(20s)), HEADER);
  ASSERT_TRUE(second.connect_to(s.port, patience(20s)));
  ASSERT_EQ(second.read_exact(12, patience(20s)), HEADER);
  // The first channel (the capture's centre at 2.048 MS/s) holds both stations.
  std::vector<uint8_t> before = first.read_exact(400000, patience(20s));
  ASSERT_EQ(before.size(), 400000u);
  EXPECT_NE(std::count(before.begin(), before.end(), 128), static_cast<long>(before.size()));

  // input: a third client while two are served.
  ASSERT_TRUE(third.connect_to(s.port, patience(20s)));
  const std::string third_line = "client 127.0.0.1:" + std::to_string(local_port(third.fd())) +
                                 " closed at once: -c 2 allows 2 clients at a time\n";
  // verify: it is closed without a byte, at once, with a line naming it.
  EXPECT_TRUE(third.read_exact(1, patience(20s)).empty());
  EXPECT_TRUE(s.wait_out(third_line, patience(10s))) << s.out();

  // input: the first client tunes far outside the band, then its rate up.
  first.send_bytes(command(0x01, 433920000));
  ASSERT_TRUE(s.wait_err("does not fit in the usable band", patience(20s))) << s.err();
  const std::string peer = "client 127.0.0.1:" + std::to_string(local_port(first.fd()));
  EXPECT_NE(
      s.err().find(peer + ": a channel of 2048000 Hz at 433920000 Hz does not fit in the usable "
                          "band (centres 99424000 to 100576000 Hz at that rate): silence until a "
                          "frequency that fits\n"),
      std::string::npos)
      << s.err();
  first.send_bytes(command(0x02, 3200001));
  ASSERT_TRUE(s.wait_err("sample rate 3200001 Hz refused", patience(20s))) << s.err();
  // verify: after what was on its way, silence at its rate: byte 128.
  std::vector<uint8_t> after = first.read_exact(4000000, patience(30s));
  ASSERT_EQ(after.size(), 4000000u);
  EXPECT_EQ(std::count(after.begin() + 3000000, after.end(), 128), 1000000);
  // input: back inside, the FM station in its band; sound again.
  first.send_bytes(command(0x01, 100500000));
  ASSERT_TRUE(s.wait_out(peer + ": set freq 100500000\n", patience(20s)));
  after = first.read_exact(4000000, patience(30s));
  ASSERT_EQ(after.size(), 4000000u);
  EXPECT_LT(std::count(after.begin() + 3000000, after.end(), 128), 500000);

  // input: the second leaves; its place is free again.
  second.close_now();
  ASSERT_TRUE(s.wait_out("disconnected: the client went away\n", patience(30s))) << s.out();
  client fourth;
  ASSERT_TRUE(fourth.connect_to(s.port, patience(20s)));
  EXPECT_EQ(fourth.read_exact(12 + 1000, patience(20s)).size(), 12u + 1000u);

  // input: Ctrl+C with both connected ends them and quenna.
  s.proc->interrupt();
  ASSERT_TRUE(s.proc->wait_for(patience(20s)));
  EXPECT_EQ(s.proc->exit_code(), 0);
  EXPECT_TRUE(s.wait_out("bye!\n", 1s)) << s.out();
  EXPECT_EQ(count_of(s.out(), "disconnected: the server is stopping\n"), 2u) << s.out();
}

TEST(Channels, WithOneClientASecondIsClosedAtOnceAndTheFirstStreamsOn) {
  server s({{"VRADIO_SPEED", speed()}, {"VRADIO_BLOCK_BYTES", "16384"}});
  ASSERT_TRUE(s.proc->running()) << s.err();
  client first, second, third;
  ASSERT_TRUE(first.connect_to(s.port, patience(20s)));
  ASSERT_EQ(first.read_exact(12 + 1000, patience(20s)).size(), 12u + 1000u);
  ASSERT_TRUE(second.connect_to(s.port, patience(20s)));
  const std::string line = "client 127.0.0.1:" + std::to_string(local_port(second.fd())) +
                           " closed at once: -c 1 allows 1 client at a time\n";
  // verify: closed without a byte, never left waiting in the backlog.
  EXPECT_TRUE(second.read_exact(1, patience(20s)).empty());
  EXPECT_TRUE(s.wait_out(line, patience(10s))) << s.out();
  EXPECT_EQ(first.read_exact(100000, patience(20s)).size(), 100000u);
  // input: the first leaves; the next is served as ever.
  first.close_now();
  ASSERT_TRUE(third.connect_to(s.port, patience(20s)));
  EXPECT_EQ(third.read_exact(12, patience(30s)), HEADER);
  EXPECT_EQ(count_of(s.out(), " closed at once: "), 1u) << s.out();
}

TEST(Channels, ARadioThatStopsEndsTheClientsAndThenQuennaWithStatusOne) {
  server s({{"VRADIO_SOURCE", SCENE},
            {"VRADIO_SPEED", speed()},
            {"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_STOP_AFTER", "400"}},
           {"-c", "2", "-f", "100M", "-s", "4M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s)));
  ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER);
  // verify: the watchdog ends the client, then quenna ends for a service
  // manager to start it afresh; the radio is never reset meanwhile.
  ASSERT_TRUE(s.wait_out("disconnected: no samples from the radio for 5 seconds\n", patience(60s)))
      << s.out();
  ASSERT_TRUE(s.proc->wait_for(patience(30s)));
  EXPECT_EQ(s.proc->exit_code(), 1);
  EXPECT_NE(s.err().find("No samples from the radio for 10 s: quenna ends.\n"), std::string::npos)
      << s.err();
  EXPECT_EQ(calls_named(s.log(), "hackrf_start_rx").size(), 1u);
}

TEST(Channels, ClientsThatLeaveGiveTheirQueuesBack) {
  server s({{"VRADIO_SOURCE", SCENE}, {"VRADIO_SPEED", speed()}, {"VRADIO_BLOCK_BYTES", "16384"}},
           {"-c", "8", "-f", "100M", "-s", "4M"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  // input: eight clients at 1.024 MS/s that read nothing (8 MB of queue
  // each), until every one has lost samples, then all leave. The resident
  // figure when they are full, and once they have gone.
  size_t gone = 0;
  auto round = [&](long& full, long& after) {
    std::vector<std::unique_ptr<client>> clients;
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<client>());
      ASSERT_TRUE(clients.back()->connect_to(s.port, patience(20s)));
      clients.back()->set_receive_buffer(4096);
      clients.back()->send_bytes(command(0x02, 1024000));
      lines.push_back("client 127.0.0.1:" + std::to_string(local_port(clients.back()->fd())) +
                      " reads slower than its stream");
    }
    for (const std::string& line : lines) ASSERT_TRUE(s.wait_out(line, patience(120s))) << line;
    full = s.status_field("VmRSS");
    for (auto& c : clients) c->close_now();
    gone += clients.size();
    ASSERT_TRUE(s.wait_out(" disconnected: ", patience(60s), gone)) << s.out();
    // The figure once it has stopped falling for a second.
    after = s.status_field("VmRSS");
    auto steady_since = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          const long now = s.status_field("VmRSS");
          if (now < after - 256) {
            after = now;
            steady_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - steady_since >= 1s;
        },
        patience(20s));
  };
  // The first round settles what stays: the plans, the pool's threads and
  // their arenas. A second round must end where the first did.
  [[maybe_unused]] long full = 0, settled = 0, after = 0;
  round(full, settled);
  ASSERT_FALSE(HasFatalFailure());
#if !defined(__SANITIZE_THREAD__)
  // TSan keeps shadow memory for what was freed, so there the figures say
  // nothing about the server; the plain and ASan builds judge them.
  round(full, after);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(full, settled + 8 * 6 * 1024) << "the queues hold 8 x 8 MB when full";
  EXPECT_TRUE(
      wait_until([&] { return s.status_field("VmRSS") < settled + 4 * 1024; }, patience(20s)))
      << "settled " << settled << " KiB, full " << full << " KiB, now " << s.status_field("VmRSS");
#endif
  EXPECT_TRUE(s.proc->running());
}

}  // namespace
}  // namespace quenna_e2e
