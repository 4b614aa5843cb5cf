// The network source against small servers of the test's own on the
// loopback: the device text, the header check, the command frames byte for
// byte, the stream's blocks and its ends, and every failure of open.
#include "radio/network_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radio/hackrf_source.h"
#include "radio/open_source.h"
#include "test_server.h"

namespace radio {
namespace {

using namespace std::chrono_literals;
using radio_test::bytes;
using radio_test::dongle_header;
using radio_test::eventually;
using radio_test::listener;
using radio_test::peer;

// Waits that only a broken source reaches; generous for TSan on two loaded cores.
constexpr auto LONG = 60s;

// Timeouts for a test that waits for one of them to pass; the others stay
// long so that a slow machine never reaches them by accident.
network_timeouts only(std::chrono::milliseconds network_timeouts::*which,
                      std::chrono::milliseconds value) {
  // All four timeouts start at LONG and the one that which points to is then overwritten, so
  // only(&network_timeouts::header, 300ms) leaves three at 60 s. A SERVER_TIMEOUT or NO_SAMPLES in
  // the test can then come from the chosen wait alone.
  network_timeouts t{LONG, LONG, LONG, LONG};
  t.*which = value;
  return t;
}
// For the tests in which the server's bytes, its close or a stop decides the result, and no
// timeout may get there first.
const network_timeouts PATIENT{LONG, LONG, LONG, LONG};

// A byte sequence with no short period, so that a lost, doubled or moved
// piece shows.
uint8_t pattern_byte(size_t i) {
  // The product wraps modulo 2^64 and its top byte is kept: index 0 gives 0x00, 1 gives 0x9E, 2
  // gives 0x3C. The value depends on the index alone, so a test can rebuild a piece of the stream
  // from its position without keeping what was sent.
  return static_cast<uint8_t>((uint64_t{i} * 0x9E3779B97F4A7C15ull) >> 56);
}
// The bytes of the endless pattern from index from on. Consecutive pieces join without a seam:
// pattern(0, 2) followed by pattern(2, 4) is pattern(0, 6).
bytes pattern(size_t from, size_t count) {
  bytes b(count);
  for (size_t i = 0; i < count; ++i) b[i] = pattern_byte(from + i);
  return b;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the callback saw.
struct collected {
  // Guards blocks alone. The counters and flags are atomics, so that a test can poll them while
  // the source's thread delivers.
  std::mutex lock;
  std::vector<bytes> blocks;
  // Raised after the block is in blocks: a test that has seen total reach n finds at least n bytes
  // in all().
  std::atomic<size_t> total{0};
  // Raised before then runs, so inside then a value of 1 means the first block.
  std::atomic<int> calls{0};
  // True from the callback's entry to just before its return. A test reads it after stop to see
  // that no callback was still running.
  std::atomic<bool> inside{false};
  // Set by a block in another format and not cleared again, so one check at the end covers the
  // whole stream.
  std::atomic<bool> wrong_format{false};

  // then runs inside the callback after the block was kept; its result is the
  // callback's.
  block_callback callback(std::function<int(const iq_block&)> then = {}) {
    // The lambda holds a pointer to this object and a copy of then, so the object must outlive the
    // stream. The tests declare it before the source, which is therefore destroyed first.
    return [this, then](const iq_block& b) {
      inside = true;
      if (b.format != sample_format::unsigned8) wrong_format = true;
      {
        // The lock is held for the copy only. It is released before then runs, so then may block
        // or call back into the source without holding up a test thread in all() or copy(). The
        // bytes are copied, so nothing here depends on the source's buffer once the callback has
        // returned.
        std::lock_guard guard(lock);
        blocks.emplace_back(b.bytes, b.bytes + b.length);
      }
      total += b.length;
      ++calls;
      // An empty std::function tests false, so a plain callback() returns 0 and the stream goes
      // on. A non-zero result ends it.
      const int result = then ? then(b) : 0;
      inside = false;
      return result;
    };
  }
  // Joins the blocks in the order of arrival. It takes the lock, so it may be called while the
  // stream still runs and then gives what has arrived so far.
  bytes all() {
    std::lock_guard guard(lock);
    bytes out;
    for (const bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Keeps the block boundaries, which all() loses, for the tests that check where the stream was
  // cut.
  std::vector<bytes> copy() {
    std::lock_guard guard(lock);
    return blocks;
  }
};

// Any state but STREAMING counts as an end, NOT_STARTED and NOT_OPEN included, so this means
// something only after a start that succeeded. It gives false if the stream still runs after LONG.
bool ended(network_source& s) {
  return eventually([&] { return s.is_streaming() != STREAMING; }, LONG);
}

// --- the device text ---------------------------------------------------------

TEST(NetworkAddress, ReadsHostPortAndBrackets) {
  struct row {
    const char* text;
    const char* host;
    uint16_t port;
    // Kept beside the host, which is stored without its brackets, so that address_text can put
    // them back.
    bool bracketed;
    const char* shown;
  };
  const row rows[] = {
      // input:                     verify:
      {"tcp:127.0.0.1:1234", "127.0.0.1", 1234, false, "127.0.0.1:1234"},
      {"tcp:radio.example:1", "radio.example", 1, false, "radio.example:1"},
      {"tcp:localhost:65535", "localhost", 65535, false, "localhost:65535"},
      {"tcp:[::1]:1234", "::1", 1234, true, "[::1]:1234"},
      {"tcp:[fe80::1%lo]:7", "fe80::1%lo", 7, true, "[fe80::1%lo]:7"},
      {"tcp:host:00080", "host", 80, false, "host:80"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    server_address a;
    // A text left from an earlier failure must not survive a success: the parser has to empty it.
    std::string why = "stale";
    ASSERT_TRUE(parse_server_address(r.text, a, why));
    EXPECT_EQ(why, "");
    EXPECT_EQ(a.host, r.host);
    EXPECT_EQ(a.port, r.port);
    EXPECT_EQ(a.bracketed, r.bracketed);
    // The shown form is built from the parsed parts and not from the input, so 00080 comes back as
    // 80 and ::1 gets its brackets again.
    EXPECT_EQ(address_text(a), r.shown);
  }
}

TEST(NetworkAddress, RefusesMalformedTextsBeforeAnyConnection) {
  struct row {
    const char* text;
    // The part of the refusal that differs by row. The lead with the quoted device text and the
    // closing full stop are added in the check below.
    const char* reason;
  };
  const row rows[] = {
      // input:               verify: the reason in the refusal
      {"tcp:", "the port is missing"},
      {"tcp:host", "the port is missing"},
      {"tcp::1234", "the host is missing"},
      {"tcp:[]:1234", "the host is missing"},
      {"tcp:host:", "the port must be a number from 1 to 65535"},
      {"tcp:host:0", "the port must be a number from 1 to 65535"},
      {"tcp:host:65536", "the port must be a number from 1 to 65535"},
      {"tcp:host:123456", "the port must be a number from 1 to 65535"},
      {"tcp:host:+80", "the port must be a number from 1 to 65535"},
      {"tcp:host: 80", "the port must be a number from 1 to 65535"},
      {"tcp:host:80x", "the port must be a number from 1 to 65535"},
      {"tcp:::1:1234", "an IPv6 address goes in brackets, as in tcp:[::1]:1234"},
      {"tcp:[::1]", "a colon and the port must follow the ]"},
      {"tcp:[::1]1234", "a colon and the port must follow the ]"},
      {"tcp:[::1:1234", "the ] after the IPv6 address is missing"},
      {"tcp:my host:1234", "the host holds a character no host name has"},
      {"tcp:a/b:1234", "the host holds a character no host name has"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    server_address a;
    std::string why;
    // The parser runs by itself first. Its sentence then serves as the expected text for open,
    // which must hand it on unchanged both as the refusal and as last_error.
    EXPECT_FALSE(parse_server_address(r.text, a, why));
    EXPECT_EQ(why,
              "Device \"" + std::string(r.text) + "\" is not tcp:HOST:PORT: " + r.reason + ".\n");
    // PATIENT timeouts and no server at all: a source that tried to connect before parsing would
    // give another code than BAD_ADDRESS.
    network_source s(PATIENT);
    std::string refusal;
    EXPECT_EQ(s.open(r.text, refusal), BAD_ADDRESS);
    EXPECT_EQ(refusal, why);
    EXPECT_EQ(s.last_error(), why);
    EXPECT_FALSE(s.is_open());
  }
  // The prefix alone decides here, not whether the rest is a valid address. It is matched in lower
  // case only.
  EXPECT_TRUE(names_server("tcp:x:1"));
  EXPECT_FALSE(names_server("TCP:x:1"));  // a radio's serial ends in hex digits, never this
  EXPECT_FALSE(names_server("1e5f"));
  EXPECT_FALSE(names_server(""));
}

// --- open: the header ----------------------------------------------------------

TEST(NetworkSource, ChecksTheHeader) {
  struct row {
    const char* name;
    bytes sent;       // what the server sends, one send per byte when split
    bool split;       // one byte at a time
    bool then_close;  // else it holds the connection until the client leaves
    int code;
    const char* refusal;  // after "The server 127.0.0.1:PORT "
  };
  const bytes good = dongle_header(1, 5);
  // Seven of the twelve bytes, all of them correct, so that only the missing rest can be the
  // reason for the refusal.
  const bytes short_header(good.begin(), good.begin() + 7);
  const row rows[] = {
      // input:                                           verify:
      {"good", good, false, true, SUCCESS, ""},
      {"good, a byte at a time", good, true, false, SUCCESS, ""},
      {"wrong magic",
       {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'},
       false,
       false,
       BAD_HEADER,
       "is not a server of the dongle protocol: its header starts with 48 54 54 50 (\"HTTP\"), "
       "not \"RTL0\".\n"},
      // Told at its first byte, without waiting for eleven more.
      {"wrong first byte",
       {0x00},
       false,
       false,
       BAD_HEADER,
       "is not a server of the dongle protocol: its header starts with 00 (\".\"), not "
       "\"RTL0\".\n"},
      {"short, then closed", short_header, false, true, BAD_HEADER,
       "closed the connection after 7 of the 12 header bytes: not a server of the dongle "
       "protocol.\n"},
      {"nothing, then closed",
       {},
       false,
       true,
       BAD_HEADER,
       "closed the connection after 0 of the 12 header bytes: not a server of the dongle "
       "protocol.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    listener l;
    ASSERT_TRUE(l.valid());
    // The order of the declarations matters in this and the later tests: the source is declared
    // after the server thread and so is destroyed first. That closes the connection,
    // read_until_closed returns, and the jthread's joining destructor can finish while the
    // listener still exists.
    std::jthread server([&] {
      peer c = l.accept_one();
      if (r.split) {
        // The pauses make it likely that the bytes arrive one by one, so open has to gather its
        // twelve over several reads.
        for (uint8_t b : r.sent) {
          c.send_all({b});
          std::this_thread::sleep_for(1ms);
        }
      } else {
        c.send_all(r.sent);
      }
      // With the connection held open, the refusal of a wrong magic must come from the bytes
      // themselves and not from the end of the connection.
      if (!r.then_close) c.read_until_closed(LONG);
    });
    network_source s(PATIENT);
    // A successful open must empty the refusal, just as the address parser does with its reason.
    std::string refusal = "stale";
    EXPECT_EQ(s.open(l.device(), refusal), r.code) << refusal;
    const std::string where = "127.0.0.1:" + std::to_string(l.port());
    if (r.code == SUCCESS) {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(s.is_open());
      EXPECT_EQ(s.server(), where);
      // An open connection does not stream yet: that takes a call of start.
      EXPECT_EQ(s.is_streaming(), NOT_STARTED);
      s.close();
    } else {
      EXPECT_EQ(refusal, "The server " + where + " " + r.refusal);
      EXPECT_EQ(s.last_error(), refusal);
      EXPECT_FALSE(s.is_open());
    }
  }
}

TEST(NetworkSource, AnyTunerTypeAndGainCountAreKeptAndTheSamplesAfterTheHeaderStay) {
  listener l;
  ASSERT_TRUE(l.valid());
  // The header and the first samples in one segment: open must take only 12.
  const bytes first = {0x80, 0x7F, 0x00, 0xFF};
  // The first sample is 0x80, directly behind the header. A source that read more than twelve
  // bytes and dropped the rest would lose it, and the comparison with first would fail.
  std::jthread server([&] {
    peer c = l.accept_one();
    bytes b = dongle_header(0xDEADBEEF, 29);
    b.insert(b.end(), first.begin(), first.end());
    c.send_all(b);
    c.read_until_closed(LONG);
  });
  collected got;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  // The value does not have to be a known one: open checks the magic and passes the tuner type and
  // the gain count on as they came.
  EXPECT_EQ(s.tuner_type(), 0xDEADBEEFu);
  EXPECT_EQ(s.gain_count(), 29u);
  EXPECT_EQ(s.format(), sample_format::unsigned8);
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
  ASSERT_TRUE(eventually([&] { return got.total >= first.size(); }));
  EXPECT_EQ(got.all(), first);
  EXPECT_FALSE(got.wrong_format);
}

TEST(NetworkSource, HeaderTimeout) {
  struct row {
    const char* name;
    bytes sent;
    // Appears in the refusal in seconds without needless zeros: 300 ms as 0.3 s, 2 s as 2 s.
    std::chrono::milliseconds timeout;
    const char* refusal;
  };
  const bytes good = dongle_header();
  const row rows[] = {
      {"nothing", {}, 300ms, "sent 0 of the 12 header bytes within 0.3 s.\n"},
      // Longer: the server thread must send its bytes within it, however
      // slowly it runs.
      {"the magic only", bytes(good.begin(), good.begin() + 4), 2s,
       "sent 4 of the 12 header bytes within 2 s.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    listener l;
    std::jthread server([&] {
      peer c = l.accept_one();
      // Sends nothing in the first row and four correct bytes in the second. The connection then
      // stays open, so the source can neither refuse the magic nor see a close, and only its
      // header timeout is left.
      c.send_all(r.sent);
      c.read_until_closed(LONG);
    });
    network_source s(only(&network_timeouts::header, r.timeout));
    std::string refusal;
    EXPECT_EQ(s.open(l.device(), refusal), SERVER_TIMEOUT);
    EXPECT_EQ(refusal, "The server 127.0.0.1:" + std::to_string(l.port()) + " " + r.refusal);
    EXPECT_FALSE(s.is_open());
  }
}

// --- open: the connection ------------------------------------------------------

TEST(NetworkSource, ConnectionRefusedHostNotFoundAndConnectTimeout) {
  // The listener below takes a port and gives it up at the end of its block. That leaves a port
  // number with no server behind it, where the system refuses a connection at once.
  int closed_port = 0;
  {
    listener gone;
    closed_port = gone.port();
  }
  const std::string refused_at = "127.0.0.1:" + std::to_string(closed_port);
  {
    network_source s(PATIENT);
    std::string refusal;
    EXPECT_EQ(s.open("tcp:" + refused_at, refusal), CONNECTION_REFUSED);
    EXPECT_EQ(refusal, "Cannot connect to the server " + refused_at + ": Connection refused.\n");
    EXPECT_FALSE(s.is_open());
  }
  {
    // A name resolves to its address, which the refusal adds.
    network_source s(PATIENT);
    std::string refusal;
    // localhost may resolve to an IPv4 or an IPv6 address, so the test checks the text on both
    // sides of the address and not the address itself.
    EXPECT_EQ(s.open("tcp:localhost:" + std::to_string(closed_port), refusal), CONNECTION_REFUSED);
    EXPECT_TRUE(contains(
        refusal, "Cannot connect to the server localhost:" + std::to_string(closed_port) + " ("))
        << refusal;
    EXPECT_TRUE(contains(refusal, "): Connection refused.\n")) << refusal;
  }
  // Names under .invalid are reserved and do not resolve. The second text has the form of a
  // bracketed IPv6 address but holds none: the address parser lets it pass, and the lookup is what
  // fails.
  for (const char* text : {"tcp:nohost.invalid:1234", "tcp:[nohost]:1234"}) {
    SCOPED_TRACE(text);
    network_source s(PATIENT);
    std::string refusal;
    EXPECT_EQ(s.open(text, refusal), UNKNOWN_HOST);
    // The refusal names the host without its brackets.
    const std::string host = contains(text, "[") ? "nohost" : "nohost.invalid";
    // The resolver's own reason follows; its wording is the system's.
    EXPECT_EQ(refusal.rfind("Cannot find the server's host " + host + " (port 1234): ", 0), 0u)
        << refusal;
    EXPECT_GT(refusal.size(), host.size() + 40);
    EXPECT_EQ(refusal.back(), '\n');
  }
  {
    // A full accept queue: with room for one connection, the kernel drops
    // the next one's SYN, so that one waits until the source gives up.
    listener l(false, 0);
    ASSERT_TRUE(l.valid());
    // Takes the one place in the queue. Nothing accepts it, and it must stay alive until open has
    // given up, or the place would be free again.
    peer queued = radio_test::connect_to(l.port());
    ASSERT_TRUE(queued.valid());
    // Only the connect timeout is short. Were the connection made after all, the header wait would
    // run for 60 s and the refusal would have another wording.
    network_source s(only(&network_timeouts::connect, 300ms));
    std::string refusal;
    EXPECT_EQ(s.open(l.device(), refusal), SERVER_TIMEOUT);
    EXPECT_EQ(refusal, "No connection to the server 127.0.0.1:" + std::to_string(l.port()) +
                           " within 0.3 s.\n");
    EXPECT_FALSE(s.is_open());
  }
}

TEST(NetworkSource, IPv6Loopback) {
  listener l(true);
  // A machine without IPv6 is no failure of the source, so the test is skipped there.
  if (!l.valid()) GTEST_SKIP() << "no IPv6 loopback here";
  std::jthread server([&] {
    peer c = l.accept_one();
    c.send_all(dongle_header());
    c.send_all({1, 2});
    c.read_until_closed(LONG);
  });
  collected got;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  // The brackets of the device text return in the server's name, as they keep the colons of the
  // address apart from the one before the port.
  EXPECT_EQ(s.server(), "[::1]:" + std::to_string(l.port()));
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
  ASSERT_TRUE(eventually([&] { return got.total >= 2; }));
  EXPECT_EQ(got.all(), (bytes{1, 2}));
}

// --- commands ------------------------------------------------------------------

TEST(NetworkSource, SendsEachCommandByteForByteAndNothingUncalled) {
  struct row {
    const char* name;
    std::function<int(network_source&)> call;
    int code;
    // One command byte, then the value in four bytes with the highest first: 100000000 is
    // 0x05F5E100 and goes out as 01 05 F5 E1 00. A rate is rounded to the nearest whole number
    // before that: 250000.6 becomes 250001, which is 0x0003D091.
    bytes frame;  // empty: nothing goes to the server
  };
  const row rows[] = {
      // input:                                                 verify:
      {"tune 100 MHz",
       [](network_source& s) { return s.set_frequency(100000000); },
       SUCCESS,
       {0x01, 0x05, 0xF5, 0xE1, 0x00}},
      {"tune 2.4 GHz, above 2^31",
       [](network_source& s) { return s.set_frequency(2400000000u); },
       SUCCESS,
       {0x01, 0x8F, 0x0D, 0x18, 0x00}},
      {"tune 2^32 - 1",
       [](network_source& s) { return s.set_frequency(4294967295u); },
       SUCCESS,
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"tune 2^32",
       [](network_source& s) { return s.set_frequency(4294967296u); },
       OUT_OF_RANGE,
       {}},
      {"rate 2.048 MS/s",
       [](network_source& s) { return s.set_sample_rate(2048000); },
       SUCCESS,
       {0x02, 0x00, 0x1F, 0x40, 0x00}},
      {"rate rounded",
       [](network_source& s) { return s.set_sample_rate(250000.6); },
       SUCCESS,
       {0x02, 0x00, 0x03, 0xD0, 0x91}},
      {"rate negative", [](network_source& s) { return s.set_sample_rate(-1); }, OUT_OF_RANGE, {}},
      {"rate NaN",
       [](network_source& s) { return s.set_sample_rate(std::nan("")); },
       OUT_OF_RANGE,
       {}},
      {"rate 2^32",
       [](network_source& s) { return s.set_sample_rate(4294967296.0); },
       OUT_OF_RANGE,
       {}},
      {"VGA 20 dB",
       [](network_source& s) { return s.set_vga_gain(20); },
       SUCCESS,
       {0xB1, 0x00, 0x00, 0x00, 0x14}},
      {"LNA 16 dB",
       [](network_source& s) { return s.set_lna_gain(16); },
       SUCCESS,
       {0xB2, 0x00, 0x00, 0x00, 0x10}},
      {"amplifier on",
       [](network_source& s) { return s.set_amp_enable(1); },
       SUCCESS,
       {0xB0, 0x00, 0x00, 0x00, 0x01}},
      {"amplifier off",
       [](network_source& s) { return s.set_amp_enable(0); },
       SUCCESS,
       {0xB0, 0x00, 0x00, 0x00, 0x00}},
      {"explicit tuning",
       [](network_source& s) { return s.set_frequency_explicit(2400000000u, 0, rf_path::bypass); },
       UNSUPPORTED,
       {}},
      {"board id",
       [](network_source& s) {
         uint8_t id = 0;
         return s.read_board_id(id);
       },
       UNSUPPORTED,
       {}},
      {"firmware",
       [](network_source& s) {
         std::string v;
         return s.read_firmware(v);
       },
       UNSUPPORTED,
       {}},
  };
  listener l;
  // Written by the server thread and read by the test only after the join, which is why it needs
  // no lock.
  bytes received;
  std::jthread server([&] {
    peer c = l.accept_one();
    c.send_all(dongle_header());
    received = c.read_until_closed(LONG);
  });
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  // The frames of all rows in their order. A refused call adds nothing, so a stray byte from one
  // would shift or lengthen what was received and fail the comparison at the end.
  bytes expected;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(s), r.code);
    expected.insert(expected.end(), r.frame.begin(), r.frame.end());
  }
  // This is the text of the rate 2^32 row, though other calls came after it: the commands that
  // succeeded and the unsupported calls left it alone. The rate is printed with six significant
  // digits, so 4294967296 shows as 4.29497e+09.
  EXPECT_EQ(s.last_error(),
            "Cannot set the server 127.0.0.1:" + std::to_string(l.port()) +
                "'s sample rate to 4.29497e+09: the protocol carries 0 to 4294967295 samples per "
                "second.\n");
  // Must come before the join: the server thread reads until the client closes, and only then is
  // received complete.
  s.close();
  server.join();
  EXPECT_EQ(received, expected);
}

TEST(NetworkSource, OpenAndCloseAloneSendNothing) {
  listener l;
  // Not empty at first, so that the empty result below shows that the server read to the end and
  // got nothing.
  bytes received = {0xEE};
  std::jthread server([&] {
    peer c = l.accept_one();
    c.send_all(dongle_header());
    received = c.read_until_closed(LONG);
  });
  collected got;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  // A start and a stop are included: in the protocol neither has a command, and the samples flow
  // without being asked for.
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
  EXPECT_EQ(s.stop(), SUCCESS);
  EXPECT_EQ(s.close(), SUCCESS);
  server.join();
  EXPECT_EQ(received, bytes{});
}

TEST(NetworkSource, CommandsFromTwoThreadsAndFromTheCallbackStayWholeFrames) {
  listener l;
  bytes received;
  std::jthread server([&] {
    peer c = l.accept_one();
    c.send_all(dongle_header());
    // Samples are needed for the callback to run at all, since one of the commands is sent from
    // inside it.
    c.send_all(pattern(0, 64));
    received = c.read_until_closed(LONG);
  });
  collected got;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  // 1 stands for a command not yet sent, and SUCCESS replaces it.
  std::atomic<int> from_callback{1};
  ASSERT_EQ(s.start(got.callback([&](const iq_block&) {
    // Only the first block tunes, so exactly one such frame is expected however the 64 bytes were
    // divided into blocks.
    if (got.calls == 1) from_callback = s.set_frequency(0x01020304);
    return 0;
  })),
            SUCCESS);
  constexpr int EACH = 200;
  // The two threads send values of four equal bytes, each with its own digit, so a frame with
  // bytes from both senders matches none of the expected ones.
  std::jthread vga([&] {
    for (int i = 0; i < EACH; ++i) s.set_vga_gain(0x11111111);
  });
  for (int i = 0; i < EACH; ++i) s.set_lna_gain(0x22222222);
  vga.join();
  // Waiting for the call count alone would be too early: it rises before the command inside the
  // callback has returned.
  ASSERT_TRUE(eventually([&] { return got.calls >= 1 && from_callback != 1; }));
  EXPECT_EQ(from_callback, SUCCESS);
  s.close();
  server.join();
  // 200 frames from each thread and one from the callback make 401, at five bytes each 2005. A
  // lost or doubled frame shows here before the contents are looked at.
  ASSERT_EQ(received.size(), 5u * (2 * EACH + 1));
  int vgas = 0, lnas = 0, tunes = 0;
  // The order of the frames is left open, as the threads run freely. What must hold is that a
  // whole frame starts at every fifth byte.
  for (size_t at = 0; at < received.size(); at += 5) {
    const bytes frame(received.begin() + static_cast<long>(at),
                      received.begin() + static_cast<long>(at) + 5);
    if (frame == bytes{0xB1, 0x11, 0x11, 0x11, 0x11}) {
      ++vgas;
    } else if (frame == bytes{0xB2, 0x22, 0x22, 0x22, 0x22}) {
      ++lnas;
    } else if (frame == bytes{0x01, 0x01, 0x02, 0x03, 0x04}) {
      ++tunes;
    } else {
      ADD_FAILURE() << "a mixed frame at byte " << at;
      // After one broken frame the later boundaries mean nothing, and going on would only repeat
      // the failure.
      break;
    }
  }
  EXPECT_EQ(vgas, EACH);
  EXPECT_EQ(lnas, EACH);
  EXPECT_EQ(tunes, 1);
}

// --- the stream ------------------------------------------------------------------

TEST(NetworkSource, BlocksAreWholePairsInOrderAcrossOddSplitsAndARestart) {
  listener l;
  collected got;
  std::atomic<size_t> sent{0};
  std::atomic<bool> restarted{false};
  // Each piece waits until the client has delivered every whole pair sent so
  // far, so that the splits are the ones below and not the kernel's.
  const size_t pieces[] = {3, 3, 5, 4, 1, 1, 70001, 7};
  // 70025 here, so 70024 bytes are delivered and the last one is left over when the server closes.
  size_t total = 0;
  for (size_t p : pieces) total += p;  // odd: the last byte has no partner
  std::jthread server([&] {
    peer c = l.accept_one();
    c.send_all(dongle_header());
    for (size_t i = 0; i < std::size(pieces); ++i) {
      c.send_all(pattern(sent, pieces[i]));
      sent += pieces[i];
      // Clears the lowest bit, which gives the bytes in whole pairs: after 3 sent it is 2, after 3
      // + 3 it is 6, after 11 it is 10.
      const size_t whole = sent & ~size_t{1};
      // Leaving early destroys the peer and lets the thread end, so a source that fails to deliver
      // makes the test fail and not hang.
      if (!eventually([&] { return got.total >= whole; })) return;
      // After the first piece the client stops and starts again (below)
      // before the second goes.
      if (i == 0 && !eventually([&] { return restarted.load(); })) return;
    }
    c.close_now();
  });
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
  ASSERT_TRUE(eventually([&] { return got.total >= 2; }));
  // The third byte waits for its partner, in the source, across the restart.
  EXPECT_EQ(s.stop(), SUCCESS);
  EXPECT_EQ(s.is_streaming(), STREAM_STOPPED);
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
  // Set only after the second start, so the second piece cannot arrive while the source is
  // stopped, and the first block of the new stream is known exactly.
  restarted = true;
  ASSERT_TRUE(ended(s));
  EXPECT_EQ(s.is_streaming(), SERVER_CLOSED);
  // The stream has ended by now, so the server has sent its last piece and closed, and this join
  // does not wait long.
  server.join();

  const std::vector<bytes> blocks = got.copy();
  ASSERT_FALSE(blocks.empty());
  // Two of the three bytes of the first piece. The byte with index 2 is held back.
  EXPECT_EQ(blocks[0], pattern(0, 2));
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], pattern(2, 4));  // the carried byte and the next three
  // The rule for each block, wherever the cut fell: whole pairs, never empty, and at most
  // BLOCK_BYTES long.
  for (const bytes& b : blocks) {
    EXPECT_EQ(b.size() % 2, 0u);
    EXPECT_GT(b.size(), 0u);
    EXPECT_LE(b.size(), network_source::BLOCK_BYTES);
  }
  // No byte was lost, doubled or moved, neither at the odd cuts nor at the restart. The single
  // byte at the end has no partner and is not delivered.
  EXPECT_EQ(got.all(), pattern(0, total - 1));
  EXPECT_FALSE(got.wrong_format);
}

TEST(NetworkSource, TheStreamEndsWithTheReason) {
  struct row {
    const char* name;
    // How the server behaves once the samples have been delivered. It runs in the server's thread.
    std::function<void(peer&)> server_end;
    network_timeouts timeouts;
    int code;
    std::string error;  // after the server's address
    // Whether the connection outlasts the stream. It decides which half of the checks after the
    // end applies.
    bool connection_lives;
  };
  const row rows[] = {
      {"the server closes", [](peer& c) { c.close_now(); }, PATIENT, SERVER_CLOSED,
       " closed the connection.\n", false},
      {"the connection is reset", [](peer& c) { c.reset_now(); }, PATIENT, CONNECTION_ERROR,
       ": Connection reset by peer.\n", false},
      {"the samples stop", [](peer& c) { c.read_until_closed(LONG); },
       only(&network_timeouts::samples, 300ms), NO_SAMPLES, " for 0.3 s.\n", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    listener l;
    collected got;
    std::jthread server([&] {
      peer c = l.accept_one();
      // One send: the samples are there when open returns, however slowly
      // this thread runs, so that no sample timeout passes before them.
      bytes b = dongle_header();
      // An even count, so every sample can be delivered and no half pair is left when the stream
      // ends.
      const bytes samples = pattern(0, 1000);
      b.insert(b.end(), samples.begin(), samples.end());
      c.send_all(b);
      // The end comes only after the client has delivered all 1000 bytes. A reset can discard what
      // the receiver has not read yet, so an earlier one could cost samples.
      if (eventually([&] { return got.total >= 1000; })) r.server_end(c);
    });
    network_source s(r.timeouts);
    std::string refusal;
    ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
    ASSERT_EQ(s.start(got.callback()), SUCCESS);
    ASSERT_TRUE(ended(s));
    EXPECT_EQ(s.is_streaming(), r.code) << error_name(s.is_streaming());
    EXPECT_EQ(got.all(), pattern(0, 1000));
    const std::string where = "127.0.0.1:" + std::to_string(l.port());
    // Each of the three reasons opens its sentence differently. The address follows, and then the
    // row's own ending.
    const std::string lead = r.code == SERVER_CLOSED      ? "The server "
                             : r.code == CONNECTION_ERROR ? "Lost the connection to the server "
                                                          : "No samples from the server ";
    EXPECT_EQ(s.last_error(), lead + where + r.error);
    if (r.connection_lives) {
      // Commands still go, and the stream may start again.
      EXPECT_EQ(s.set_frequency(1000000), SUCCESS);
      // The server stays silent, so the new stream delivers nothing and ends after another 0.3 s
      // for the same reason.
      EXPECT_EQ(s.start(got.callback()), SUCCESS);
      ASSERT_TRUE(ended(s));
      EXPECT_EQ(s.is_streaming(), NO_SAMPLES);
    } else {
      // A lost connection is not tried again: each later command and start returns the code that
      // ended the stream, so a caller learns the reason from whichever call comes next.
      EXPECT_EQ(s.set_frequency(1000000), r.code);
      EXPECT_EQ(s.start(got.callback()), r.code);
      EXPECT_EQ(s.is_streaming(), r.code);
    }
    // stop on a stream that ended by itself keeps its reason.
    EXPECT_EQ(s.stop(), SUCCESS);
    EXPECT_EQ(s.is_streaming(), r.code);
    // Releases a server thread that is still in read_until_closed, so that its join at the end of
    // the row does not wait for LONG.
    s.close();
  }
}

// A server that streams the pattern in odd pieces until the client leaves.
struct streaming_server {
  // Declared before the thread, which uses it: members go in reverse order, so the thread is
  // joined while the listener still exists. The thread ends only when a send fails, so a test must
  // let its source go before this server.
  listener l;
  std::jthread thread;
  streaming_server() {
    thread = std::jthread([this] {
      peer c = l.accept_one();
      c.send_all(dongle_header());
      // Advances by 4097 for each piece sent. The odd length puts every second piece in the middle
      // of a pair, so the source has to carry a byte over again and again.
      size_t at = 0;
      while (c.send_all(pattern(at, 4097))) at += 4097;
    });
  }
};

TEST(NetworkSource, StopFromAnotherThreadEndsTheCallbacksAndLosesNoByte) {
  streaming_server server;
  collected got;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(server.l.device(), refusal), SUCCESS) << refusal;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // The count runs on over the three rounds, so each round waits for three more calls than it
    // began with.
    const int before = got.calls;
    ASSERT_EQ(s.start(got.callback()), SUCCESS);
    EXPECT_EQ(s.is_streaming(), STREAMING);
    ASSERT_TRUE(eventually([&] { return got.calls >= before + 3; }));
    EXPECT_EQ(s.stop(), SUCCESS);
    // When stop returns to another thread, the callback has finished, and what the callback uses
    // may then be destroyed.
    EXPECT_FALSE(got.inside);
    const int calls = got.calls;
    // Gives a late callback time to show itself. The server goes on sending, so there would be
    // samples for it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got.calls, calls);  // none after stop returned
    EXPECT_EQ(s.is_streaming(), STREAM_STOPPED);
  }
  const bytes all = got.all();
  // The blocks of all three rounds joined. A byte dropped between a stop and the next start would
  // shift everything after it away from the pattern.
  EXPECT_EQ(all, pattern(0, all.size()));
  // Leaving while the server still sends: the destructor closes the
  // connection and the server's send fails.
  ASSERT_EQ(s.start(got.callback()), SUCCESS);
}

TEST(NetworkSource, StopOrANonZeroResultFromTheCallbackEndsTheStreamThere) {
  struct row {
    const char* name;
    bool call_stop;
    int result;
  };
  const row rows[] = {{"stop from the callback", true, 0},
                      {"the callback returns non-zero", false, -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    streaming_server server;
    collected got, more;
    network_source s(PATIENT);
    std::string refusal;
    ASSERT_EQ(s.open(server.l.device(), refusal), SUCCESS) << refusal;
    std::atomic<int> seen_inside{0};
    ASSERT_EQ(s.start(got.callback([&](const iq_block&) {
      if (r.call_stop) {
        // Called on the thread that runs the callback, so it must return without waiting for that
        // callback to end. The state already reads STREAM_STOPPED inside the callback.
        EXPECT_EQ(s.stop(), SUCCESS);
        seen_inside = s.is_streaming();
      }
      // 0 in the first row, so that there only the call of stop can have ended the stream, and -1
      // in the second, where nobody calls stop.
      return r.result;
    })),
              SUCCESS);
    ASSERT_TRUE(ended(s));
    EXPECT_EQ(s.is_streaming(), STREAM_STOPPED);
    if (r.call_stop) {
      EXPECT_EQ(seen_inside, STREAM_STOPPED);
    }
    EXPECT_EQ(s.stop(), SUCCESS);  // joins the reader
    // The block in which the end was asked for is the last one, though the server has more to
    // send.
    EXPECT_EQ(got.calls, 1);
    // The connection lives on: the next start continues where the last ended.
    ASSERT_EQ(s.start(more.callback()), SUCCESS);
    ASSERT_TRUE(eventually([&] { return more.total >= 2; }));
    s.stop();
    const bytes first = got.all();
    const bytes next = more.all();
    // If the first stream delivered n bytes, the second must begin with byte n of the pattern, so
    // whatever was received but not delivered has been kept for it.
    EXPECT_EQ(next, pattern(first.size(), next.size()));
  }
}

TEST(NetworkSource, RefusesCallsThatDoNotFitTheState) {
  network_source closed(PATIENT);
  uint8_t id = 0;
  std::string text;
  // The state is checked before anything else: even the calls that this source does not support
  // answer NOT_OPEN here, and UNSUPPORTED only once it is open.
  const std::function<int()> calls[] = {
      [&] { return closed.close(); },
      [&] { return closed.reopen(); },  // nothing chosen yet
      [&] { return closed.read_board_id(id); },
      [&] { return closed.read_firmware(text); },
      [&] { return closed.set_frequency(100000000); },
      [&] { return closed.set_frequency_explicit(2400000000u, 0, rf_path::bypass); },
      [&] { return closed.set_sample_rate(2e6); },
      [&] { return closed.set_lna_gain(8); },
      [&] { return closed.set_vga_gain(8); },
      [&] { return closed.set_amp_enable(1); },
      [&] { return closed.start([](const iq_block&) { return 0; }); },
      [&] { return closed.stop(); },
      [&] { return closed.is_streaming(); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), NOT_OPEN);
  // These two belong to the shared interface and succeed without an open connection.
  EXPECT_EQ(closed.start_library(), SUCCESS);
  EXPECT_EQ(closed.end_library(), SUCCESS);

  streaming_server server;
  collected got, second;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(server.l.device(), refusal), SUCCESS) << refusal;
  // The refused open leaves the first connection as it was: the start further down works on it.
  EXPECT_EQ(s.open(server.l.device(), refusal), -6);  // the library's BUSY: open already
  EXPECT_EQ(s.start(block_callback{}), -2);           // its INVALID_PARAM
  std::atomic<int> from_callback{1};
  ASSERT_EQ(s.start(got.callback([&](const iq_block&) {
    // From inside the callback start must be refused too, and must return without waiting for the
    // stream it was called from.
    if (got.calls == 1) from_callback = s.start(second.callback());
    return 0;
  })),
            SUCCESS);
  EXPECT_EQ(s.start(second.callback()), -6);  // streaming: BUSY, the first runs on
  // Several blocks after the refused calls show that the first stream runs on with its own
  // callback. The second one stays at no calls.
  ASSERT_TRUE(eventually([&] { return got.calls >= 3; }));
  EXPECT_EQ(from_callback, -6);
  EXPECT_EQ(s.is_streaming(), STREAMING);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(s.close(), SUCCESS);  // stops the stream first
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.is_streaming(), NOT_OPEN);
}

TEST(NetworkSource, ReopenConnectsToTheSameServerAgain) {
  listener l;
  std::jthread server([&] {
    // The number of the connection serves as the tuner type and as both samples, so header and
    // stream alike show which connection they came from.
    for (uint8_t n = 1; n <= 2; ++n) {
      peer c = l.accept_one();
      c.send_all(dongle_header(n, 5));
      c.send_all({n, n});
      if (n == 1)
        c.close_now();  // the first connection ends
      else
        c.read_until_closed(LONG);
    }
  });
  collected first, second;
  network_source s(PATIENT);
  std::string refusal;
  ASSERT_EQ(s.open(l.device(), refusal), SUCCESS) << refusal;
  ASSERT_EQ(s.start(first.callback()), SUCCESS);
  ASSERT_TRUE(ended(s));
  EXPECT_EQ(s.is_streaming(), SERVER_CLOSED);
  // Needs no close first: a source whose server has gone can be reopened directly.
  ASSERT_EQ(s.reopen(), SUCCESS);
  // The header is read afresh: 2 is the second connection's value, and the 1 of the first is gone.
  EXPECT_EQ(s.tuner_type(), 2u);
  EXPECT_EQ(s.is_streaming(), NOT_STARTED);
  ASSERT_EQ(s.start(second.callback()), SUCCESS);
  ASSERT_TRUE(eventually([&] { return second.total >= 2; }));
  EXPECT_EQ(first.all(), (bytes{1, 1}));
  EXPECT_EQ(second.all(), (bytes{2, 2}));
  // The server thread holds the second connection until the client leaves, so the join below
  // depends on this close.
  s.close();
  // With the server gone, reopen refuses as open does.
  server.join();
  // Until now the listening socket would still take connections into its queue, and reopen would
  // wait for a header and not be refused.
  l.close_now();
  EXPECT_EQ(s.reopen(), CONNECTION_REFUSED);
  EXPECT_TRUE(contains(s.last_error(), "Connection refused")) << s.last_error();
}

// --- choosing the source ----------------------------------------------------------

TEST(OpenSource, ADeviceTextChoosesTheSource) {
  struct row {
    const char* device;
    // The choice looks only at the prefix, so the malformed tcp:bad gives a network source as well
    // and is refused later, by open. TCP:x:1 in capitals counts as a radio's text.
    bool network;
  };
  const row rows[] = {
      {"tcp:127.0.0.1:1234", true}, {"tcp:bad", true}, {"", false}, {"1", false}, {"1e5f", false},
      {"TCP:x:1", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.device);
    const std::unique_ptr<iq_source> s = make_source(r.device);
    ASSERT_TRUE(s);
    // Both casts are checked, so a source of some third type would fail in either kind of row.
    EXPECT_EQ(dynamic_cast<network_source*>(s.get()) != nullptr, r.network);
    EXPECT_EQ(dynamic_cast<hackrf_source*>(s.get()) != nullptr, !r.network);
    // Callers have to ask for the format, as it depends on the source: unsigned bytes from a
    // server, signed ones from a radio.
    EXPECT_EQ(s->format(), r.network ? sample_format::unsigned8 : sample_format::signed8);
  }
  // The same text opens it, through the interface alone.
  const std::unique_ptr<iq_source> s = make_source("tcp:bad");
  // From here on only the interface is used, as a program does that does not know which source it
  // got.
  std::string refusal;
  EXPECT_EQ(s->start_library(), SUCCESS);
  EXPECT_EQ(s->open("tcp:bad", refusal), BAD_ADDRESS);
  EXPECT_EQ(refusal, "Device \"tcp:bad\" is not tcp:HOST:PORT: the port is missing.\n");
}

TEST(NetworkSource, EveryCodeHasItsOwnName) {
  const int codes[] = {BAD_ADDRESS,    UNKNOWN_HOST,   CONNECTION_REFUSED, CONNECT_FAILED,
                       SERVER_TIMEOUT, BAD_HEADER,     SERVER_CLOSED,      CONNECTION_ERROR,
                       NO_SAMPLES,     STREAM_STOPPED, NOT_STARTED,        OUT_OF_RANGE};
  std::vector<std::string> names;
  for (int code : codes) {
    const std::string name = error_name(code);
    // The text for a code that error_name does not know: a code added without its name fails here.
    EXPECT_NE(name, "unknown error code") << code;
    // Each name is compared with those before it, so in the end all pairs have been compared and
    // two codes with the same text cannot pass.
    for (const std::string& other : names) EXPECT_NE(name, other) << code;
    names.push_back(name);
  }
  // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(error_name(SERVER_CLOSED), "the server closed the connection");
  EXPECT_STREQ(error_name(NO_SAMPLES), "no samples for 5 s");
}

}  // namespace
}  // namespace radio
