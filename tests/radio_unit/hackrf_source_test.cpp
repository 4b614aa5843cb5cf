// The HackRF source on the virtual radio: each interface call is the one
// library call the programs made before, with its result passed through, and
// the stream delivers the transfers as they come.
#include "radio/hackrf_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "radio/hardware_limits.h"
#include "vradio_hooks.h"

namespace radio {
namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

const char* const VARIABLES[] = {
    "VRADIO_SOURCE",      "VRADIO_BLOCK_BYTES", "VRADIO_SPEED",         "VRADIO_LOG",
    "VRADIO_FAIL",        "VRADIO_STOP_AFTER",  "VRADIO_NO_DEVICE",     "VRADIO_BOARD_ID",
    "VRADIO_FIRMWARE",    "VRADIO_SERIALS",     "VRADIO_VALID_LENGTHS", "VRADIO_HANG",
    "VRADIO_FILE_FORMAT", "VRADIO_LOOP",        "VRADIO_CAPTURE",       "VRADIO_IDEAL_BAND"};

const std::string FIRST = "0000000000000000088869dc2d8c1c1f";
const std::string SECOND = "00000000000000000000000000001e5f";
const std::string THIRD = "000000000000000000000000000a1e5f";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bounded generously: the stream runs on a thread of the virtual radio, which
// may be slow under a sanitizer on a loaded machine.
bool wait_until(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the callback saw.
struct receiver {
  std::mutex lock;
  std::vector<size_t> lengths;
  std::vector<uint8_t> bytes;
  std::vector<sample_format> formats;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  int stop_at = 0;  // return -1 from this block on (1-based); 0: never

  block_callback callback() {
    return [this](const iq_block& b) {
      if (inside.exchange(true)) overlapped = true;
      const int block = calls.load() + 1;
      {
        std::lock_guard guard(lock);
        lengths.push_back(b.length);
        formats.push_back(b.format);
        bytes.insert(bytes.end(), b.bytes, b.bytes + b.length);
      }
      inside = false;
      calls.fetch_add(1);
      return stop_at != 0 && block >= stop_at ? -1 : 0;
    };
  }
};

class HackRfSource : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radio-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    configure({});
  }
  void TearDown() override {
    for (const char* v : VARIABLES) unsetenv(v);
    vradio_reload_settings();
    std::filesystem::remove_all(dir);
  }

  // Sets exactly these VRADIO_* variables (and a call log) and reloads.
  void configure(const env_list& env) {
    for (const char* v : VARIABLES) unsetenv(v);
    std::filesystem::remove(log_path());
    setenv("VRADIO_LOG", log_path().c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    vradio_reload_settings();
  }

  std::string log_path() const { return dir + "/radio.log"; }
  // The library calls so far, without the radio's own event lines.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("# ", 0) != 0) lines.push_back(line);
    return lines;
  }
  bool called(const std::string& prefix) const {
    const auto all = calls();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  void open_first(hackrf_source& source) {
    std::string refusal;
    ASSERT_EQ(source.start_library(), SUCCESS);
    ASSERT_EQ(source.open("", refusal), SUCCESS);
    ASSERT_TRUE(source.is_open());
  }

  std::string dir;
};

TEST_F(HackRfSource, OneLibraryCallForEachCallWithItsResult) {
  configure({{"VRADIO_FIRMWARE", "test firmware 7"}});
  {
    hackrf_source source;
    EXPECT_EQ(source.format(), sample_format::signed8);
    open_first(source);
    uint8_t board = 0xFF;
    EXPECT_EQ(source.read_board_id(board), SUCCESS);
    EXPECT_EQ(board, 2);
    std::string firmware;
    EXPECT_EQ(source.read_firmware(firmware), SUCCESS);
    EXPECT_EQ(firmware, "test firmware 7");
    EXPECT_STREQ(source.board_name(board), "HackRF One");
    EXPECT_EQ(source.set_sample_rate(2048000), SUCCESS);
    EXPECT_EQ(source.set_frequency(100000000), SUCCESS);
    EXPECT_EQ(source.set_lna_gain(24), SUCCESS);
    EXPECT_EQ(source.set_vga_gain(30), SUCCESS);
    EXPECT_EQ(source.set_amp_enable(AMP_ON), SUCCESS);
    EXPECT_EQ(source.set_frequency_explicit(2400000000, 2300000000, rf_path::low_pass), SUCCESS);
    // Refusals come back as the library's codes.
    EXPECT_EQ(source.set_lna_gain(LNA_GAIN_MAX + 1), -2);
    EXPECT_EQ(source.set_vga_gain(VGA_GAIN_MAX + 1), -2);
    EXPECT_EQ(source.set_amp_enable(2), -1000);
    EXPECT_EQ(source.set_frequency(static_cast<uint64_t>(MAX_FREQUENCY)), -1000);
    EXPECT_EQ(source.set_sample_rate(0), -2);
    EXPECT_EQ(source.close(), SUCCESS);
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.end_library(), SUCCESS);
  }
  const std::vector<std::string> expected = {
      "hackrf_init() = 0",
      "hackrf_open() = 0",
      "hackrf_board_id_read() = 0",
      "hackrf_version_string_read(255) = 0",
      "hackrf_board_id_name(2) = HackRF One",
      "hackrf_set_sample_rate(2048000) = 0",
      "hackrf_set_freq(100000000) = 0",
      "hackrf_set_lna_gain(24) = 0",
      "hackrf_set_vga_gain(30) = 0",
      "hackrf_set_amp_enable(1) = 0",
      "hackrf_set_freq_explicit(2400000000, 2300000000, 1) = 0",
      "hackrf_set_lna_gain(41) = -2",
      "hackrf_set_vga_gain(63) = -2",
      "hackrf_set_amp_enable(2) = -1000",
      "hackrf_set_freq(7250000000) = -1000",
      "hackrf_set_sample_rate(0) = -2",
      "hackrf_close() = 0",
      "hackrf_exit() = 0",
  };
  EXPECT_EQ(calls(), expected);
}

TEST_F(HackRfSource, ErrorNamesAreTheLibrarysAndTheLayers) {
  EXPECT_STREQ(error_name(-5), "HackRF not found");
  EXPECT_STREQ(error_name(-1000), "USB error");
  EXPECT_STREQ(error_name(-1003), "streaming stopped");
  EXPECT_STREQ(error_name(NOT_OPEN), "no radio open");
  EXPECT_STREQ(error_name(NO_MATCH), "no such radio");
  EXPECT_STREQ(error_name(UNSUPPORTED), "not supported by this source");
  EXPECT_STREQ(error_name(-3), "unknown error code");
}

// Without an open radio nothing reaches the library: a reopen that failed
// leaves the program's calls harmless.
TEST_F(HackRfSource, CallsWithoutARadioAskNothing) {
  hackrf_source source;
  uint8_t board = 0;
  std::string firmware;
  EXPECT_EQ(source.read_board_id(board), NOT_OPEN);
  EXPECT_EQ(source.read_firmware(firmware), NOT_OPEN);
  EXPECT_EQ(source.set_frequency(100000000), NOT_OPEN);
  EXPECT_EQ(source.set_frequency_explicit(2400000000, 2300000000, rf_path::low_pass), NOT_OPEN);
  EXPECT_EQ(source.set_sample_rate(2000000), NOT_OPEN);
  EXPECT_EQ(source.set_lna_gain(8), NOT_OPEN);
  EXPECT_EQ(source.set_vga_gain(8), NOT_OPEN);
  EXPECT_EQ(source.set_amp_enable(0), NOT_OPEN);
  EXPECT_EQ(source.start([](const iq_block&) { return 0; }), NOT_OPEN);
  EXPECT_EQ(source.stop(), NOT_OPEN);
  EXPECT_EQ(source.is_streaming(), NOT_OPEN);
  EXPECT_EQ(source.close(), NOT_OPEN);
  EXPECT_TRUE(calls().empty());
}

TEST_F(HackRfSource, ChoosesByIndexOrSerialAndReopensThatRadio) {
  configure({{"VRADIO_SERIALS", FIRST + "," + SECOND + "," + THIRD}});
  struct row {
    std::string wanted;  // input: -d
    int index;           // verify: the radio opened
    std::string reopen;  // the call that opens it again
  };
  const row rows[] = {
      {"1", 1, "hackrf_open_by_serial(" + SECOND + ") = 0 " + SECOND},
      {"A1E5F", 2, "hackrf_open_by_serial(" + THIRD + ") = 0 " + THIRD},
      {"", 0, "hackrf_open() = 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("-d '" + r.wanted + "'");
    configure({{"VRADIO_SERIALS", FIRST + "," + SECOND + "," + THIRD}});
    hackrf_source source;
    std::string refusal = "stale";
    ASSERT_EQ(source.start_library(), SUCCESS);
    ASSERT_EQ(source.open(r.wanted, refusal), SUCCESS);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(source.chosen_index(), r.index);
    if (!r.wanted.empty()) {
      const std::string serial = r.index == 1 ? SECOND : THIRD;
      const std::vector<std::string> opened = {
          "hackrf_init() = 0", "hackrf_device_list() = 3",
          "hackrf_device_list_open(" + std::to_string(r.index) + ") = 0 " + serial,
          "hackrf_device_list_free()"};
      EXPECT_EQ(calls(), opened);
    }
    receiver got;
    ASSERT_EQ(source.start(got.callback()), SUCCESS);
    const size_t before = calls().size();
    // After a connection: stop, close, a pause, the library again, the same radio.
    ASSERT_EQ(source.reopen(), SUCCESS);
    EXPECT_TRUE(source.is_open());
    std::vector<std::string> after = calls();
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    // A stream's last is_streaming line may precede the stop.
    after.erase(
        std::remove_if(after.begin(), after.end(),
                       [](const std::string& l) { return l.rfind("hackrf_is_streaming", 0) == 0; }),
        after.end());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].rfind("hackrf_stop_rx() = ", 0), 0u) << after[0];
    EXPECT_EQ(after[1], "hackrf_close() = 0");
    EXPECT_EQ(after[2], "hackrf_init() = 0");
    EXPECT_EQ(after[3], r.reopen);
    EXPECT_EQ(source.close(), SUCCESS);
  }
}

TEST_F(HackRfSource, NamesNoRadioWithTheMessageToPrint) {
  configure({{"VRADIO_SERIALS", FIRST + "," + SECOND + "," + THIRD}});
  hackrf_source source;
  std::string refusal;
  ASSERT_EQ(source.start_library(), SUCCESS);
  EXPECT_EQ(source.open("1e5f", refusal), NO_MATCH);
  EXPECT_EQ(refusal,
            "Serial number tail 1e5f matches 2 of the 3 HackRFs found; give more of it.\n");
  EXPECT_EQ(source.open("+1", refusal), NO_MATCH);
  EXPECT_EQ(refusal, "No HackRF with index/serial +1 (3 found).\n");
  EXPECT_FALSE(source.is_open());
  EXPECT_FALSE(called("hackrf_device_list_open"));
  // Before the library starts it lists nothing.
  configure({});
  hackrf_source unstarted;
  EXPECT_EQ(unstarted.open("0", refusal), NO_MATCH);
  EXPECT_EQ(refusal, "No HackRF with index/serial 0 (0 found).\n");
}

// The virtual radio's failure rules: the code comes back, nothing is left
// open, and the next try works once the radio does.
TEST_F(HackRfSource, FailedOpenOrStartReturnsTheLibrarysCode) {
  configure({{"VRADIO_FAIL", "hackrf_open:1:-1000,hackrf_start_rx:1:-1000"}});
  hackrf_source source;
  std::string refusal;
  ASSERT_EQ(source.start_library(), SUCCESS);
  EXPECT_EQ(source.open("", refusal), -1000);
  EXPECT_FALSE(source.is_open());
  EXPECT_EQ(source.set_frequency(100000000), NOT_OPEN);
  EXPECT_EQ(source.reopen(), SUCCESS);
  ASSERT_TRUE(source.is_open());
  receiver got;
  EXPECT_EQ(source.start(got.callback()), -1000);
  EXPECT_EQ(source.is_streaming(), -1002);  // never started
  EXPECT_EQ(source.start(got.callback()), SUCCESS);
  EXPECT_TRUE(wait_until([&] { return got.calls > 0; }));
  EXPECT_EQ(source.stop(), SUCCESS);

  configure({{"VRADIO_NO_DEVICE", "1"}});
  hackrf_source absent;
  ASSERT_EQ(absent.start_library(), SUCCESS);
  EXPECT_EQ(absent.open("", refusal), -5);
  EXPECT_EQ(absent.reopen(), -5);
  EXPECT_FALSE(absent.is_open());

  // A second open of a radio that is open already fails in the USB layer.
  configure({});
  hackrf_source first, second;
  open_first(first);
  EXPECT_EQ(second.open("", refusal), -1000);
  EXPECT_EQ(first.open("", refusal), -6);  // one handle per source
  EXPECT_EQ(first.close(), SUCCESS);
  EXPECT_EQ(second.open("", refusal), SUCCESS);
}

// Every transfer reaches the callback with the bytes it holds, empty and short
// ones too, as signed bytes, one at a time.
TEST_F(HackRfSource, StreamsTheTransfersAsTheyCome) {
  configure({{"VRADIO_SOURCE", "pair:3,-4"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4096"},
             {"VRADIO_VALID_LENGTHS", "4096,0,1000"}});
  hackrf_source source;
  open_first(source);
  EXPECT_EQ(source.is_streaming(), -1002);
  receiver got;
  ASSERT_EQ(source.start(got.callback()), SUCCESS);
  ASSERT_TRUE(wait_until([&] { return got.calls >= 6; }));
  EXPECT_EQ(source.is_streaming(), STREAMING);
  EXPECT_EQ(source.stop(), SUCCESS);
  EXPECT_EQ(source.is_streaming(), -1004);
  const int calls_at_stop = got.calls;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.calls, calls_at_stop);  // none after the stop returned
  EXPECT_FALSE(got.overlapped);
  std::lock_guard guard(got.lock);
  ASSERT_GE(got.lengths.size(), 6u);
  const std::vector<size_t> first(got.lengths.begin(), got.lengths.begin() + 6);
  EXPECT_EQ(first, (std::vector<size_t>{4096, 0, 1000, 4096, 0, 1000}));
  EXPECT_TRUE(std::all_of(got.formats.begin(), got.formats.end(),
                          [](sample_format f) { return f == sample_format::signed8; }));
  for (size_t i = 0; i < got.bytes.size(); ++i) ASSERT_EQ(got.bytes[i], i % 2 == 0 ? 3 : 0xFC) << i;
}

// The program's answer goes back to the library: -1 ends the stream after
// that block, and a new start streams afresh with its own callback.
TEST_F(HackRfSource, CallbackResultEndsTheStream) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "1024"}});
  hackrf_source source;
  open_first(source);
  receiver ending;
  ending.stop_at = 3;
  ASSERT_EQ(source.start(ending.callback()), SUCCESS);
  ASSERT_TRUE(wait_until([&] { return source.is_streaming() != STREAMING; }));
  EXPECT_EQ(source.is_streaming(), -1003);
  EXPECT_EQ(ending.calls, 3);
  receiver again;
  ASSERT_EQ(source.start(again.callback()), SUCCESS);
  ASSERT_TRUE(wait_until([&] { return again.calls >= 2; }));
  EXPECT_EQ(source.stop(), SUCCESS);
  EXPECT_EQ(ending.calls, 3);
}

// A start while streaming is refused and leaves the running stream alone.
TEST_F(HackRfSource, StartWhileStreamingKeepsTheRunningStream) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "1024"}});
  hackrf_source source;
  open_first(source);
  receiver running, refused;
  ASSERT_EQ(source.start(running.callback()), SUCCESS);
  EXPECT_EQ(source.start(refused.callback()), -6);
  EXPECT_EQ(source.start(block_callback()), -2);
  const int seen = running.calls;
  ASSERT_TRUE(wait_until([&] { return running.calls > seen + 2; }));
  EXPECT_EQ(source.stop(), SUCCESS);
  EXPECT_EQ(refused.calls, 0);
}

// Retuning from another thread while the stream runs, as a scanner hops, and
// the stream's own state read meanwhile: the source's calls share the handle.
TEST_F(HackRfSource, TunesFromAnotherThreadWhileStreaming) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "1024"}});
  hackrf_source source;
  open_first(source);
  receiver got;
  ASSERT_EQ(source.start(got.callback()), SUCCESS);
  std::thread hopper([&] {
    for (uint64_t i = 0; i < 50; ++i)
      EXPECT_EQ(source.set_frequency(100000000 + i * 25000), SUCCESS);
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(source.is_streaming(), STREAMING);
  hopper.join();
  EXPECT_EQ(source.stop(), SUCCESS);
  EXPECT_TRUE(called("hackrf_set_freq(101225000) = 0"));
}

// From the callback's own thread a stop only marks the stream: no callback
// follows, and the stop does not wait for itself.
TEST_F(HackRfSource, StopFromTheCallback) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "1024"}});
  hackrf_source source;
  open_first(source);
  std::atomic<int> blocks{0};
  ASSERT_EQ(source.start([&](const iq_block&) {
    if (++blocks == 2) source.stop();
    return 0;
  }),
            SUCCESS);
  ASSERT_TRUE(wait_until([&] { return source.is_streaming() != STREAMING; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(blocks, 2);
}

TEST_F(HackRfSource, ClosesAnOpenRadioWhenDestroyed) {
  {
    hackrf_source source;
    open_first(source);
    receiver got;
    ASSERT_EQ(source.start(got.callback()), SUCCESS);
  }
  EXPECT_TRUE(called("hackrf_close() = 0"));
  EXPECT_FALSE(called("hackrf_exit"));
  hackrf_source again;
  open_first(again);  // the radio is free
}

// A close the library reports as failed still lets go of the handle.
TEST_F(HackRfSource, FailedCloseForgetsTheHandle) {
  configure({{"VRADIO_FAIL", "hackrf_close:1:-1000"}});
  hackrf_source source;
  open_first(source);
  EXPECT_EQ(source.close(), -1000);
  EXPECT_FALSE(source.is_open());
  EXPECT_EQ(source.close(), NOT_OPEN);
}

std::string file_text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST_F(HackRfSource, ListsTheRadios) {
  configure({{"VRADIO_SERIALS", FIRST + "," + SECOND}});
  const hackrf_listing listing = list_hackrf_devices();
  EXPECT_EQ(listing.result, SUCCESS);
  ASSERT_EQ(listing.radios.size(), 2u);
  EXPECT_EQ(listing.radios[0].serial, FIRST);
  EXPECT_EQ(listing.radios[1].serial, SECOND);
  EXPECT_EQ(listing.radios[1].board, "HackRF One");
  const std::vector<std::string> expected = {
      "hackrf_init() = 0",
      "hackrf_device_list() = 2",
      "hackrf_usb_board_id_name(24713) = HackRF One",
      "hackrf_usb_board_id_name(24713) = HackRF One",
      "hackrf_device_list_free()",
      "hackrf_exit() = 0",
  };
  EXPECT_EQ(calls(), expected);
}

// -d list as both programs print it, and its exit status.
TEST_F(HackRfSource, PrintsTheListingWithItsStatus) {
  struct row {
    env_list env;  // input:
    int status;    // verify:
    std::string out;
    std::string err;
  };
  const row rows[] = {
      {{{"VRADIO_SERIALS", FIRST + "," + SECOND}},
       0,
       "0 " + FIRST + " HackRF One\n1 " + SECOND + " HackRF One\n",
       ""},
      {{{"VRADIO_NO_DEVICE", "1"}}, 0, "", "No HackRF found.\n"},
      // A library that cannot start is a failure, not an empty list.
      {{{"VRADIO_FAIL", "hackrf_init:1:-1000"}},
       1,
       "",
       "hackrf_init() failed: USB error (-1000)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    configure(r.env);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(print_hackrf_listing(out, err), r.status);
    EXPECT_EQ(file_text(out), r.out);
    EXPECT_EQ(file_text(err), r.err);
    std::fclose(out);
    std::fclose(err);
  }
  EXPECT_FALSE(called("hackrf_device_list"));  // not after the failed start
  // Output that cannot be written is a failure too.
  configure({});
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(print_hackrf_listing(full, err), 1);
  std::fclose(full);
  std::fclose(err);
}

}  // namespace
}  // namespace radio
