// Channels published on ZeroMQ (-z): our own subscribers judge each channel
// against an ideal down-conversion of the very bytes the virtual radio
// delivered, against a TCP client's channel of the same centre and rate, and
// against each other.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zmq.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "../dsp_unit/reference.h"
#include "dsp/channel_bank.h"
#include "server_fixture.h"

#if defined(__SANITIZE_THREAD__)
// As in quenna: ZeroMQ's lock-free pipes are built without the thread
// checker, which would report the copies at their ends as races.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\nrace:libzmq.so\n";
}
#endif

namespace quenna_e2e {
namespace {

using namespace testsupport;
using cf = std::complex<float>;

// The band of the many-client tests: FM at +1 MHz, AM at -750 kHz, a carrier
// at -1.3 MHz, repeating every 100 ms.
constexpr double FS = 4e6;
const std::string SCENE =
    "scene:periodic;fm:freq=101M,tone=1010+730,dev=5k,level=0.3;am:freq=99.25M,tone=730+1010,"
    "depth=0.6,level=0.3;carrier:freq=98.7M,level=0.15;noise:level=0.01";
// The bank at 4 MS/s: blocks advance by 6000 capture samples, with a delay of
// 1000; an exact rate R gives 0.75 x R x 8000 / FS items per block.
constexpr int64_t ADVANCE = 6000;
constexpr double DELAY = 1000;
const std::vector<uint8_t> HEADER = {'R', 'T', 'L', '0', 0, 0, 0, 1, 0, 0, 0, 5};

// Sanitizer builds run the radio at an eighth of real time: quenna and the
// test's own subscribers then keep up on two loaded cores. Every duration
// here is counted in radio samples.
std::string speed() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "0.125";
#else
  return "1";
#endif
}

size_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

std::vector<uint8_t> command(uint8_t code, uint32_t p) {
  return {code, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
}

struct context_end {
  void operator()(void* c) const { zmq_ctx_term(c); }
};

// A SUB socket on the endpoint, every message kept; reading flat out on a
// thread of its own, or not at all until drain() (a stalled subscriber).
struct subscriber {
  void* socket = nullptr;
  std::vector<std::vector<cf>> messages;
  std::atomic<size_t> count{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::thread thread;
  // The capture's size when it connected, and when its first message came:
  // that message's block lies between the two.
  std::string capture_path;
  size_t capture_at_join = 0, capture_at_first = 0;
  bool odd_message = false;  // one that was no whole number of items

  subscriber(void* context, const std::string& endpoint, bool stalled) {
    socket = zmq_socket(context, ZMQ_SUB);
    const int linger = 0, timeout = 100;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (stalled) {
      // As little as possible on this side: the queue that fills is quenna's.
      const int one = 1, small = 4096;
      zmq_setsockopt(socket, ZMQ_RCVHWM, &one, sizeof one);
      zmq_setsockopt(socket, ZMQ_RCVBUF, &small, sizeof small);
    }
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(socket, endpoint.c_str());
  }
  ~subscriber() {
    finish();
    zmq_close(socket);
  }
  bool receive_one() {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, socket, 0) < 0) {
      zmq_msg_close(&m);
      return false;
    }
    const size_t bytes = zmq_msg_size(&m);
    if (bytes % sizeof(cf) != 0 || bytes == 0) odd_message = true;
    std::vector<cf> items(bytes / sizeof(cf));
    std::memcpy(items.data(), zmq_msg_data(&m), items.size() * sizeof(cf));
    zmq_msg_close(&m);
    if (messages.empty()) capture_at_first = file_size(capture_path);
    std::lock_guard guard(lock);
    messages.push_back(std::move(items));
    count = messages.size();
    return true;
  }
  void start() {
    thread = std::thread([this] {
      while (!stop) receive_one();
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<cf> items() const {
    std::vector<cf> all;
    for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    return all;
  }
};

// A TCP client reading everything on a thread of its own.
struct tcp_reader {
  client c;
  std::vector<uint8_t> bytes;
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      std::vector<uint8_t> buffer(1 << 16);
      while (!stop) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = recv(c.fd(), buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~tcp_reader() { finish(); }
};

// The ideal channel output r (dsp_test::reference_sample) on the radio's
// signed bytes, each kernel computed once: the alignment search tries many.
struct ideal_channel {
  const std::vector<int8_t>& raw;
  double centre, rate;
  std::unordered_map<int64_t, std::vector<double>> kernels;  // by the fraction, in 1e-9

  dsp_test::cd at(int64_t r) {
    const double t = static_cast<double>(r) * FS / rate - DELAY;
    const double half = 32 * FS / rate;
    const int64_t lo = static_cast<int64_t>(std::ceil(t - half));
    const int64_t hi = static_cast<int64_t>(std::floor(t + half));
    std::vector<double>& k = kernels[std::llround((t - static_cast<double>(lo)) * 1e9)];
    if (k.empty()) {
      const double fc = 0.45 * rate / FS, beta = 0.1102 * (120 - 8.7);
      for (int64_t n = lo; n <= hi; ++n) {
        const double u = t - static_cast<double>(n), a = 2 * fc * u, q = u / half;
        const double sinc = a == 0 ? 1 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
        k.push_back(2 * fc * sinc *
                    dsp_test::bessel_i0(beta * std::sqrt(std::max(0.0, 1 - q * q))) /
                    dsp_test::bessel_i0(beta));
      }
    }
    if (lo < 0 || 2 * hi + 1 >= static_cast<int64_t>(raw.size())) return 0;
    dsp_test::cd turn = std::polar(
        1.0, -2 * std::numbers::pi * std::fmod(centre / FS * static_cast<double>(lo), 1.0));
    const dsp_test::cd each = std::polar(1.0, -2 * std::numbers::pi * centre / FS);
    dsp_test::cd acc = 0;
    for (size_t i = 0; i < k.size(); ++i) {
      const size_t n = static_cast<size_t>(lo) + i;
      acc += dsp_test::cd(raw[2 * n] / 128.0, raw[2 * n + 1] / 128.0) * turn * k[i];
      turn *= each;
    }
    return acc;
  }
};

// The output index of a subscriber's first item: its first message is one
// whole block b of the channel, made from samples the radio had delivered
// when it came, and at most a ring of the radio's blocks (32 of 8192 pairs,
// 44 of the bank's) before those it had delivered at the join.
int64_t first_index(ideal_channel& ref, const std::vector<cf>& items, int64_t per_block,
                    const subscriber& sub, double& best_correlation) {
  constexpr size_t PROBE = 16, STRIDE = 97, FROM = 3000;
  std::vector<cf> probe(PROBE);
  for (size_t i = 0; i < PROBE; ++i) probe[i] = items[FROM + i * STRIDE];
  const int64_t low = static_cast<int64_t>(sub.capture_at_join / 2) / ADVANCE - 48;
  const int64_t high = static_cast<int64_t>(sub.capture_at_first / 2) / ADVANCE + 1;
  int64_t best = -1;
  best_correlation = 0;
  for (int64_t b = std::max<int64_t>(0, low); b <= high; ++b) {
    std::vector<dsp_test::cd> want(PROBE);
    for (size_t i = 0; i < PROBE; ++i)
      want[i] = ref.at(b * per_block + static_cast<int64_t>(FROM + i * STRIDE));
    const double r = dsp_test::compare(probe, want).correlation;
    if (r > best_correlation) {
      best_correlation = r;
      best = b * per_block;
    }
  }
  return best;
}

dsp_test::likeness judge(ideal_channel& ref, const std::vector<cf>& items, int64_t first,
                         size_t from, size_t count) {
  std::vector<cf> got(items.begin() + static_cast<long>(from),
                      items.begin() + static_cast<long>(from + count));
  std::vector<dsp_test::cd> want(count);
  for (size_t i = 0; i < count; ++i) want[i] = ref.at(first + static_cast<int64_t>(from + i));
  return dsp_test::compare(got, want);
}

std::string message_key(const std::vector<cf>& m) {
  return std::string(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(cf));
}

// Where each of `later`'s messages lies in `full`'s, by content; -1 where nowhere.
std::vector<long> positions_in(const subscriber& full, const subscriber& later) {
  std::unordered_map<std::string, long> where;
  for (size_t i = 0; i < full.messages.size(); ++i) where[message_key(full.messages[i])] = long(i);
  std::vector<long> out;
  for (const auto& m : later.messages) {
    const auto it = where.find(message_key(m));
    out.push_back(it == where.end() ? -1 : it->second);
  }
  return out;
}

// The endpoints of the start-up lines "publishing F Hz at R S/s on E".
// (Plain search: GCC 12 warns falsely inside std::regex under ASan.)
std::vector<std::string> published_endpoints(const std::string& out) {
  std::vector<std::string> found;
  for (size_t at = out.find("publishing "); at != std::string::npos;
       at = out.find("publishing ", at + 1)) {
    const size_t on = out.find(" on ", at), end = out.find('\n', at);
    if (on < end && end != std::string::npos) found.push_back(out.substr(on + 4, end - on - 4));
  }
  return found;
}

// N of the closing line "published ... on E: N blocks in all"; -1 if none.
long blocks_in_all(const std::string& out, const std::string& endpoint) {
  const size_t at = out.find(" on " + endpoint + ": ");
  if (at == std::string::npos) return -1;
  const size_t number = at + endpoint.size() + 6;
  const size_t end = out.find(" blocks in all\n", number);
  if (end == std::string::npos || out.find('\n', number) < end) return -1;
  return std::stol(out.substr(number, end - number));
}

TEST(Published, ChannelsCarryTheirStationsAsAClientsAndAStalledSubscriberHarmsNoOther) {
  // input: -c 1 and two published channels on ports the system picks: the
  // FM station at 250 kS/s and the AM station at 1.024 MS/s.
  server s({{"VRADIO_SOURCE", SCENE},
            {"VRADIO_SPEED", speed()},
            {"VRADIO_BLOCK_BYTES", "16384"},
            {"VRADIO_CAPTURE", ""}},
           {"-c", "1", "-f", "100M", "-s", "4M", "-z", "101M,250k,tcp://127.0.0.1:*", "-z",
            "99.25M,1.024M,tcp://127.0.0.1:*"});
  ASSERT_TRUE(s.proc->running()) << s.err();
  ASSERT_TRUE(s.wait_out("publishing ", patience(20s), 2)) << s.out();
  const std::vector<std::string> endpoints = published_endpoints(s.out());
  ASSERT_EQ(endpoints.size(), 2u) << s.out();
  const long idle_kib = s.status_field("VmRSS");

  // input: a TCP client on the FM station at 250 kS/s: its own channel.
  tcp_reader tcp;
  ASSERT_TRUE(tcp.c.connect_to(s.port, patience(20s)));
  ASSERT_EQ(tcp.c.read_exact(12, patience(20s)), HEADER);
  tcp.c.send_bytes(command(0x02, 250000));
  tcp.c.send_bytes(command(0x01, 101000000));
  tcp.start();
  // input: two subscribers of the FM channel, one of the AM channel, and a
  // second one there that reads nothing.
  std::unique_ptr<void, context_end> context(zmq_ctx_new());
  subscriber fm1(context.get(), endpoints[0], false), fm2(context.get(), endpoints[0], false);
  subscriber am(context.get(), endpoints[1], false), stalled(context.get(), endpoints[1], true);
  for (subscriber* sub : {&fm1, &fm2, &am, &stalled})
    sub->capture_at_join = file_size(s.capture_path);
  fm1.start();
  fm2.start();
  am.start();
  // 4 s of the capture: twice what quenna holds for the stalled one.
  const size_t four_seconds = 4 * 2 * static_cast<size_t>(FS);
  const size_t stalled_from = file_size(s.capture_path);
  long stalled_kib = 0;  // the most quenna held meanwhile
  ASSERT_TRUE(wait_until(
      [&] {
        stalled_kib = std::max(stalled_kib, s.status_field("VmRSS"));
        return file_size(s.capture_path) > stalled_from + four_seconds;
      },
      patience(60s)));
  // input: the stalled subscriber reads what quenna held for it (2 s of its
  // channel, 1334 blocks, and what the sockets' buffers took) and more.
  constexpr long HIGH_WATER = 1334;
  const size_t drain = std::min<size_t>(am.count, HIGH_WATER + 600);
  for (size_t i = 0; i < drain; ++i) ASSERT_TRUE(stalled.receive_one()) << i << " of " << drain;
  const size_t am_after = am.count;
  ASSERT_TRUE(wait_until([&] { return am.count > am_after + 200; }, patience(30s)))
      << am.count << " messages, after the drain " << am_after << "; capture "
      << file_size(s.capture_path) << "\n"
      << s.out() << s.err();
  for (subscriber* sub : {&fm1, &fm2, &am}) sub->finish();
  const size_t capture_at_end = file_size(s.capture_path);
  tcp.finish();
  s.proc->interrupt();
  ASSERT_TRUE(s.proc->wait_for(patience(30s)));
  EXPECT_EQ(s.proc->exit_code(), 0) << s.err();
  const std::vector<int8_t> raw = read_s8(s.capture_path);

  // verify: every message holds whole items; the channels their own stations,
  // each from its first item to its last (none lost on the way).
  for (const subscriber* sub : {&fm1, &fm2, &am, &stalled}) EXPECT_FALSE(sub->odd_message);
  const std::vector<cf> fm_items = fm1.items(), am_items = am.items();
  ideal_channel fm_ideal{raw, 1e6, 250000, {}}, am_ideal{raw, -0.75e6, 1024000, {}};
  double r = 0;
  const int64_t fm_first = first_index(fm_ideal, fm_items, 375, fm1, r);
  ASSERT_GE(r, 0.999);
  const int64_t am_first = first_index(am_ideal, am_items, 1536, am, r);
  ASSERT_GE(r, 0.999);
  ASSERT_GT(fm_items.size(), 750000u);  // 3 s and more of the channel
  for (size_t at : {size_t{10000}, fm_items.size() / 2, fm_items.size() - 3000}) {
    SCOPED_TRACE(at);
    const dsp_test::likeness l = judge(fm_ideal, fm_items, fm_first, at, 2000);
    EXPECT_GE(l.correlation, 0.999);
    EXPECT_NEAR(l.level_db, 0, 0.1);
  }
  for (size_t at : {size_t{10000}, am_items.size() / 2, am_items.size() - 6000}) {
    SCOPED_TRACE(at);
    const dsp_test::likeness l = judge(am_ideal, am_items, am_first, at, 4000);
    EXPECT_GE(l.correlation, 0.999);
    EXPECT_NEAR(l.level_db, 0, 0.1);
  }

  // verify: the channel kept the radio's pace: its last item, at its rate, is
  // no later than the capture, and behind it by little more than the ring of
  // the radio's blocks (44 of the bank's) and what was on its way.
  const double am_last = double(am_first + long(am_items.size())) * FS / 1024000 - DELAY;
  EXPECT_LE(am_last, double(raw.size() / 2) + ADVANCE);
  EXPECT_GE(am_last, double(capture_at_end / 2) - 150.0 * ADVANCE)
      << "the channel fell behind the radio by " << (double(capture_at_end / 2) - am_last) / FS
      << " s";

  // verify: the second FM subscriber has the first one's very messages, in
  // order, from its first on.
  const std::vector<long> in_fm1 = positions_in(fm1, fm2);
  ASSERT_GT(in_fm1.size(), 1000u);
  ASSERT_GE(in_fm1[0], 0);
  size_t out_of_step = 0;
  for (size_t i = 0; i < in_fm1.size(); ++i) {
    if (in_fm1[0] + long(i) >= long(fm1.messages.size())) break;
    out_of_step += in_fm1[i] != in_fm1[0] + long(i);
  }
  EXPECT_EQ(out_of_step, 0u);

  // verify: the stalled subscriber lost messages, the other none: its stream
  // jumps where the reading one's runs on.
  const std::vector<long> in_am = positions_in(am, stalled);
  ASSERT_EQ(in_am.size(), drain);
  ASSERT_GE(in_am.front(), 0);
  ASSERT_GE(in_am.back(), 0) << "its last message is not among the other's";
  size_t jumps = 0, first_jump = 0;
  for (size_t i = 1; i < in_am.size(); ++i) {
    EXPECT_GT(in_am[i], in_am[i - 1]) << i;
    if (in_am[i] != in_am[i - 1] + 1 && !jumps++) first_jump = i;
  }
  EXPECT_GE(jumps, 1u);
  EXPECT_LE(first_jump, size_t(HIGH_WATER + 400)) << "held more than 2 s of its channel";
  EXPECT_GT(in_am.back() - in_am.front() + 1, long(drain));
  std::printf(
      "stalled subscriber: %ld of %ld blocks lost, the first after %zu; the channel %.3f s "
      "behind the radio\n",
      in_am.back() - in_am.front() + 1 - long(drain), in_am.back() - in_am.front() + 1, first_jump,
      (double(capture_at_end / 2) - am_last) / FS);

  // verify: the float items are the TCP client's channel before its 8-bit
  // rounding: the same bank on the same samples, aligned by their index.
  ASSERT_GT(tcp.bytes.size(), 2u * 400000);
  const size_t tcp_samples = tcp.bytes.size() / 2;
  const size_t probe_at = tcp_samples / 2, probe = 2000;
  std::vector<uint8_t> rounded(2 * fm_items.size());
  dsp::convert_to_u8(fm_items.data(), fm_items.size(), 128, rounded.data());
  const auto found =
      std::search(rounded.begin(), rounded.end(), tcp.bytes.begin() + long(2 * probe_at),
                  tcp.bytes.begin() + long(2 * (probe_at + probe)));
  ASSERT_NE(found, rounded.end()) << "the TCP client's samples are nowhere among the published";
  ASSERT_EQ((found - rounded.begin()) % 2, 0);
  const size_t at = static_cast<size_t>(found - rounded.begin()) / 2;
  const size_t common = std::min(fm_items.size() - at, tcp_samples - probe_at);
  ASSERT_GT(common, 100000u);
  size_t differing = 0;
  float worst = 0;
  for (size_t i = 0; i < common; ++i) {
    const cf v = fm_items[at + i];
    const size_t b = 2 * (probe_at + i);
    differing +=
        rounded[2 * (at + i)] != tcp.bytes[b] || rounded[2 * (at + i) + 1] != tcp.bytes[b + 1];
    // Unsaturated here: each byte is its float's nearest step.
    worst = std::max({worst, std::abs(v.real() * 128 - (tcp.bytes[b] - 128)),
                      std::abs(v.imag() * 128 - (tcp.bytes[b + 1] - 128))});
  }
  EXPECT_EQ(differing, 0u) << "of " << common << " samples";
  EXPECT_LE(worst, 0.5f + 1e-4f);

  // verify: quenna kept up, its memory held the stalled queue and little more
  // (2 s of 1.024 MS/s, 16 MB), and it said what each channel published.
  EXPECT_EQ(s.err().find("fell behind"), std::string::npos) << s.err();
#if !defined(__SANITIZE_THREAD__)
  std::printf("resident: idle %ld KiB, at most %ld KiB with the stalled subscriber\n", idle_kib,
              stalled_kib);
  EXPECT_LT(stalled_kib, idle_kib + 17 * 1024 + 32 * 1024)
      << "idle " << idle_kib << " KiB, with the stalled subscriber " << stalled_kib;
#else
  (void)idle_kib;
  (void)stalled_kib;
#endif
  const std::string out = s.out();
  for (const std::string& e : endpoints) {
    SCOPED_TRACE(e);
    EXPECT_GE(blocks_in_all(out, e), long((e == endpoints[0] ? fm1 : am).messages.size())) << out;
  }
  EXPECT_NE(out.find("bye!\n"), std::string::npos);
}

TEST(Published, AnEndpointThatCannotBeBoundEndsQuennaBeforeItServes) {
  // input: an endpoint already bound here, one of every kind ZeroMQ refuses.
  std::unique_ptr<void, context_end> context(zmq_ctx_new());
  void* taken = zmq_socket(context.get(), ZMQ_PUB);
  const int linger = 0;
  zmq_setsockopt(taken, ZMQ_LINGER, &linger, sizeof linger);
  ASSERT_EQ(zmq_bind(taken, "tcp://127.0.0.1:*"), 0);
  char bound[256];
  size_t length = sizeof bound;
  zmq_getsockopt(taken, ZMQ_LAST_ENDPOINT, bound, &length);
  struct refusal_case {
    std::string endpoint;
    int error;  // verify: ZeroMQ's own reason for it
  };
  const refusal_case cases[] = {
      {bound, EADDRINUSE},
      {"tcp://127.0.0.1", EINVAL},
      {"tcp://127.0.0.1:port", EINVAL},
      {"bogus://127.0.0.1:5601", EPROTONOSUPPORT},
      {"127.0.0.1:5601", EINVAL},
      {"tcp://192.0.2.1:5601", EADDRNOTAVAIL},  // an address that is not this host's
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    temp_dir dir;
    // A good channel first: it is closed again, and nothing is served.
    const run_result r =
        run({quenna_path(), "-p", std::to_string(free_port()), "-f", "100M", "-s", "4M", "-z",
             "100M,250k,tcp://127.0.0.1:*", "-z", "101M,250k," + c.endpoint},
            server_env({}), patience(30s));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot publish -z 101M,250k," + c.endpoint + " (binding " + c.endpoint +
                         "): " + zmq_strerror(c.error) + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("listening..."), std::string::npos) << r.out;
  }
  zmq_close(taken);
  // input: a channel outside the band ends quenna before the radio is opened.
  const run_result r = run({quenna_path(), "-f", "100M", "-s", "4M", "-z", "103M,250k,tcp://x"},
                           server_env({}), patience(30s));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("of -z does not fit in the usable band"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quenna_e2e
