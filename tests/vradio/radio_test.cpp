// The virtual radio as a program sees it: the hackrf_* calls, their results,
// the stream and its pacing, fault injection and the call log. Each test sets
// the VRADIO_* environment and has the library read it again.

#include <gtest/gtest.h>
#include <hackrf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iq.h"
#include "vradio_hooks.h"

namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

const char* const VARIABLES[] = {"VRADIO_SOURCE",      "VRADIO_FILE_FORMAT",   "VRADIO_LOOP",
                                 "VRADIO_BLOCK_BYTES", "VRADIO_SPEED",         "VRADIO_LOG",
                                 "VRADIO_CAPTURE",     "VRADIO_FAIL",          "VRADIO_STOP_AFTER",
                                 "VRADIO_NO_DEVICE",   "VRADIO_BOARD_ID",      "VRADIO_FIRMWARE",
                                 "VRADIO_SERIALS",     "VRADIO_VALID_LENGTHS", "VRADIO_IDEAL_BAND",
                                 "VRADIO_HANG",        "VRADIO_SORCE"};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a program's receive callback saw.
struct receiver {
  std::mutex lock;
  std::vector<std::vector<int8_t>> blocks;
  std::vector<hackrf_transfer> transfers;
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  int stop_at = 0;  // return -1 at this block (1-based); 0: never
  std::function<void(int block, hackrf_transfer*)> on_block;

  size_t bytes() {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto& b : blocks) n += b.size();
    return n;
  }
  std::vector<int8_t> all() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<int8_t> out;
    for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

int on_samples(hackrf_transfer* t) {
  auto* r = static_cast<receiver*>(t->rx_ctx);
  if (r->inside.exchange(true)) r->overlapped = true;
  int block = r->calls.load() + 1;
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->blocks.emplace_back(reinterpret_cast<int8_t*>(t->buffer),
                           reinterpret_cast<int8_t*>(t->buffer) + t->valid_length);
    r->transfers.push_back(*t);
  }
  if (r->on_block) r->on_block(block, t);
  r->inside = false;
  r->calls.fetch_add(1);
  return r->stop_at != 0 && block >= r->stop_at ? -1 : 0;
}

class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vradio-test-XXXXXX";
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

  std::string file(const std::string& name) const { return dir + "/" + name; }
  std::string log_path() const { return file("radio.log"); }
  std::vector<std::string> log() const { return read_lines(log_path()); }
  bool logged(const std::string& line) const {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  hackrf_device* open_radio() {
    EXPECT_EQ(hackrf_init(), HACKRF_SUCCESS);
    hackrf_device* d = nullptr;
    EXPECT_EQ(hackrf_open(&d), HACKRF_SUCCESS);
    EXPECT_NE(d, nullptr);
    return d;
  }

  // Streams until the receiver has n blocks (or the stream ends), then stops.
  void stream_blocks(hackrf_device* d, receiver& r, int n) {
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), HACKRF_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return r.calls >= n || hackrf_is_streaming(d) != HACKRF_TRUE; }));
    hackrf_stop_rx(d);
  }

  std::string dir;
};

// ---- the library's texts and checks ---------------------------------------------

TEST_F(Radio, NamesAreTheLibrarysOwn) {
  struct row {
    int code;          // input:
    const char* text;  // verify:
  };
  const row errors[] = {
      {0, "HACKRF_SUCCESS"},
      {1, "HACKRF_TRUE"},
      {-2, "invalid parameter(s)"},
      {-5, "HackRF not found"},
      {-6, "HackRF busy"},
      {-11, "insufficient memory"},
      {-1000, "USB error"},
      {-1001, "transfer thread error"},
      {-1002, "streaming thread encountered an error"},
      {-1003, "streaming stopped"},
      {-1004, "streaming terminated"},
      {-1005, "feature not supported by installed firmware"},
      {-2000, "one or more HackRFs still in use"},
      {-9999, "unspecified error"},
      {-3, "unknown error code"},
      {7, "unknown error code"},
  };
  for (const auto& e : errors)
    EXPECT_STREQ(hackrf_error_name(static_cast<hackrf_error>(e.code)), e.text) << e.code;
  const row boards[] = {{0, "Jellybean"},       {1, "Jawbreaker"},   {2, "HackRF One"},
                        {3, "rad1o"},           {4, "HackRF One"},   {5, "unknown"},
                        {0xFE, "unrecognized"}, {0xFF, "undetected"}};
  for (const auto& b : boards)
    EXPECT_STREQ(hackrf_board_id_name(static_cast<hackrf_board_id>(b.code)), b.text) << b.code;
  EXPECT_TRUE(logged("hackrf_error_name(-5) = HackRF not found"));
  EXPECT_TRUE(logged("hackrf_board_id_name(2) = HackRF One"));
  const row usb_boards[] = {{0x604B, "Jawbreaker"},  {0x6089, "HackRF One"},
                            {0xCC15, "rad1o"},       {0xFFFF, "Invalid Board ID"},
                            {0, "Unknown Board ID"}, {0x6088, "Unknown Board ID"}};
  for (const auto& b : usb_boards)
    EXPECT_STREQ(hackrf_usb_board_id_name(static_cast<hackrf_usb_board_id>(b.code)), b.text)
        << b.code;
  EXPECT_TRUE(logged("hackrf_usb_board_id_name(24713) = HackRF One"));
}

TEST_F(Radio, SettingsAreCheckedAsTheLibraryDoes) {
  hackrf_device* d = open_radio();
  struct row {
    const char* what;           // input:
    std::function<int()> call;  //
    int result;                 // verify:
  };
  const row rows[] = {
      {"lna 0", [&] { return hackrf_set_lna_gain(d, 0); }, 0},
      {"lna 40", [&] { return hackrf_set_lna_gain(d, 40); }, 0},
      {"lna 15 (rounded down)", [&] { return hackrf_set_lna_gain(d, 15); }, 0},
      {"lna 41", [&] { return hackrf_set_lna_gain(d, 41); }, HACKRF_ERROR_INVALID_PARAM},
      {"vga 62", [&] { return hackrf_set_vga_gain(d, 62); }, 0},
      {"vga 63", [&] { return hackrf_set_vga_gain(d, 63); }, HACKRF_ERROR_INVALID_PARAM},
      {"vga 250", [&] { return hackrf_set_vga_gain(d, 250); }, HACKRF_ERROR_INVALID_PARAM},
      {"amp 1", [&] { return hackrf_set_amp_enable(d, 1); }, 0},
      {"amp 0", [&] { return hackrf_set_amp_enable(d, 0); }, 0},
      {"amp 2", [&] { return hackrf_set_amp_enable(d, 2); }, HACKRF_ERROR_LIBUSB},
      {"freq 0", [&] { return hackrf_set_freq(d, 0); }, 0},
      {"freq 7249.999999 MHz", [&] { return hackrf_set_freq(d, 7249999999ull); }, 0},
      {"freq 7250 MHz", [&] { return hackrf_set_freq(d, 7250000000ull); }, HACKRF_ERROR_LIBUSB},
      {"freq -1 as unsigned", [&] { return hackrf_set_freq(d, uint64_t(-1)); },
       HACKRF_ERROR_LIBUSB},
      {"rate 20M", [&] { return hackrf_set_sample_rate(d, 20e6); }, 0},
      {"rate 0", [&] { return hackrf_set_sample_rate(d, 0); }, HACKRF_ERROR_INVALID_PARAM},
      {"rate -1", [&] { return hackrf_set_sample_rate(d, -1); }, HACKRF_ERROR_INVALID_PARAM},
      {"explicit low pass",
       [&] {
         return hackrf_set_freq_explicit(d, 2400000000ull, 2300000000ull, RF_PATH_FILTER_LOW_PASS);
       },
       0},
      {"explicit IF low",
       [&] {
         return hackrf_set_freq_explicit(d, 2149999999ull, 1000000000ull, RF_PATH_FILTER_HIGH_PASS);
       },
       HACKRF_ERROR_INVALID_PARAM},
      {"explicit IF high",
       [&] {
         return hackrf_set_freq_explicit(d, 2750000001ull, 1000000000ull, RF_PATH_FILTER_HIGH_PASS);
       },
       HACKRF_ERROR_INVALID_PARAM},
      {"explicit LO low",
       [&] {
         return hackrf_set_freq_explicit(d, 2400000000ull, 84374999ull, RF_PATH_FILTER_LOW_PASS);
       },
       HACKRF_ERROR_INVALID_PARAM},
      {"explicit LO high",
       [&] {
         return hackrf_set_freq_explicit(d, 2400000000ull, 5400000001ull, RF_PATH_FILTER_HIGH_PASS);
       },
       HACKRF_ERROR_INVALID_PARAM},
      {"explicit bypass ignores LO",
       [&] { return hackrf_set_freq_explicit(d, 2400000000ull, 1ull, RF_PATH_FILTER_BYPASS); }, 0},
      {"explicit path 3",
       [&] {
         return hackrf_set_freq_explicit(d, 2400000000ull, 1000000000ull,
                                         static_cast<rf_path_filter>(3));
       },
       HACKRF_ERROR_INVALID_PARAM},
  };
  for (const auto& r : rows) EXPECT_EQ(r.call(), r.result) << r.what;
  EXPECT_TRUE(logged("hackrf_set_lna_gain(41) = -2"));
  EXPECT_TRUE(logged("hackrf_set_freq_explicit(2400000000, 2300000000, 1) = 0"));
  EXPECT_TRUE(logged("hackrf_set_sample_rate(20000000) = 0"));
}

TEST_F(Radio, BoardAndFirmwareAreReported) {
  configure({{"VRADIO_BOARD_ID", "4"}, {"VRADIO_FIRMWARE", "git-2a1b"}});
  hackrf_device* d = open_radio();
  uint8_t board = 0;
  EXPECT_EQ(hackrf_board_id_read(d, &board), 0);
  EXPECT_EQ(board, 4);
  // input: length passed; verify: at most that many characters, then a NUL,
  // and nothing written beyond it.
  struct row {
    uint8_t length;
    const char* text;
  };
  for (const row& r : {row{255, "git-2a1b"}, row{8, "git-2a1b"}, row{3, "git"}, row{0, ""}}) {
    char buffer[260];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(hackrf_version_string_read(d, buffer, r.length), 0);
    EXPECT_STREQ(buffer, r.text);
    EXPECT_EQ(buffer[std::strlen(r.text) + 1], '#') << int(r.length);
  }
  EXPECT_TRUE(logged("hackrf_version_string_read(3) = 0"));
  EXPECT_TRUE(logged("hackrf_board_id_read() = 0"));
}

// ---- handles --------------------------------------------------------------------

TEST_F(Radio, BadHandlesGetErrorsNotCrashes) {
  uint8_t board;
  char text[16];
  receiver r;
  hackrf_device* d = open_radio();
  ASSERT_EQ(hackrf_close(d), 0);
  int stranger = 0;
  // input: a null handle, a closed one, one never given out;
  // verify: -2 for null and unknown, the closed-handle code for a closed one.
  struct row {
    hackrf_device* handle;
    int code;
  };
  for (const row& h :
       {row{nullptr, HACKRF_ERROR_INVALID_PARAM}, row{d, HACKRF_ERROR_LIBUSB},
        row{reinterpret_cast<hackrf_device*>(&stranger), HACKRF_ERROR_INVALID_PARAM}}) {
    EXPECT_EQ(hackrf_board_id_read(h.handle, &board), h.code);
    EXPECT_EQ(hackrf_version_string_read(h.handle, text, 15), h.code);
    EXPECT_EQ(hackrf_set_freq(h.handle, 100000000), h.code);
    EXPECT_EQ(hackrf_set_freq_explicit(h.handle, 2400000000ull, 0, RF_PATH_FILTER_BYPASS), h.code);
    EXPECT_EQ(hackrf_set_sample_rate(h.handle, 2e6), h.code);
    EXPECT_EQ(hackrf_set_lna_gain(h.handle, 8), h.code);
    EXPECT_EQ(hackrf_set_vga_gain(h.handle, 8), h.code);
    EXPECT_EQ(hackrf_set_amp_enable(h.handle, 0), h.code);
    EXPECT_EQ(hackrf_start_rx(h.handle, on_samples, &r), h.code);
    EXPECT_EQ(hackrf_stop_rx(h.handle), h.code);
    EXPECT_EQ(hackrf_is_streaming(h.handle), h.code);
    EXPECT_EQ(hackrf_close(h.handle), h.code);
  }
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(hackrf_open(nullptr), HACKRF_ERROR_INVALID_PARAM);
  EXPECT_EQ(hackrf_board_id_read(open_radio(), nullptr), HACKRF_ERROR_INVALID_PARAM);
}

TEST_F(Radio, OneDeviceOneOpenHandle) {
  hackrf_device* d = nullptr;
  EXPECT_EQ(hackrf_open(&d), HACKRF_ERROR_LIBUSB) << "open before hackrf_init";
  EXPECT_EQ(d, nullptr);
  d = open_radio();
  hackrf_device* second = nullptr;
  EXPECT_EQ(hackrf_open(&second), HACKRF_ERROR_LIBUSB) << "the device is claimed";
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(hackrf_exit(), HACKRF_ERROR_NOT_LAST_DEVICE);
  EXPECT_EQ(hackrf_close(d), 0);
  EXPECT_EQ(hackrf_open(&second), 0) << "free again after close";
  EXPECT_NE(second, d) << "a closed handle is never handed out again";
  EXPECT_EQ(hackrf_close(second), 0);
  EXPECT_EQ(hackrf_exit(), 0);
}

TEST_F(Radio, ReopenKeepsTheTuningAndRestartsTheSource) {
  // As a powered HackRF keeps its settings across close and open; each stream
  // starts its source at time 0, so the first blocks are byte for byte the same.
  configure({{"VRADIO_SOURCE", "scene:fm:freq=100.1M,tone=700,dev=2k;noise:level=0.1"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4000"}});
  hackrf_device* d = open_radio();
  hackrf_set_sample_rate(d, 1e6);
  hackrf_set_freq(d, 100000000);
  receiver first;
  stream_blocks(d, first, 3);
  ASSERT_EQ(hackrf_close(d), 0);
  ASSERT_EQ(hackrf_open(&d), 0);
  receiver second;
  stream_blocks(d, second, 1);
  ASSERT_GE(second.calls, 1);
  EXPECT_EQ(second.blocks[0], first.blocks[0]);
  EXPECT_NEAR(iq::tone_frequency(iq::to_samples(second.blocks[0]), 1e6), 100000, 3000);
}

TEST_F(Radio, NoDevicePresent) {
  configure({{"VRADIO_NO_DEVICE", "1"}});
  EXPECT_EQ(hackrf_init(), 0);
  hackrf_device* d = reinterpret_cast<hackrf_device*>(0x1234);
  EXPECT_EQ(hackrf_open(&d), HACKRF_ERROR_NOT_FOUND);
  EXPECT_EQ(d, reinterpret_cast<hackrf_device*>(0x1234));
  EXPECT_EQ(log(), (std::vector<std::string>{"hackrf_init() = 0", "hackrf_open() = -5"}));
}

// ---- several radios --------------------------------------------------------------

const std::string SERIAL_A = "0000000000000000457863c8234e1e5f";
const std::string SERIAL_B = "00000000000000000000000000001e5f";
const std::string SERIAL_C = "0000000000000000a06063c8230a6b2c";

class Radios : public Radio {
 protected:
  void SetUp() override {
    Radio::SetUp();
    configure({{"VRADIO_SERIALS", SERIAL_A + "," + SERIAL_B + "," + SERIAL_C}});
    ASSERT_EQ(hackrf_init(), 0);
  }
};

TEST_F(Radios, ListedInOrderWithTheirSerialNumbersAndBoards) {
  hackrf_device_list_t* list = hackrf_device_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->devicecount, 3);
  EXPECT_EQ(list->serial_numbers[0], SERIAL_A);
  EXPECT_EQ(list->serial_numbers[1], SERIAL_B);
  EXPECT_EQ(list->serial_numbers[2], SERIAL_C);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list->usb_board_ids[i], USB_BOARD_ID_HACKRF_ONE);
    EXPECT_STREQ(hackrf_usb_board_id_name(list->usb_board_ids[i]), "HackRF One");
  }
  hackrf_device_list_free(list);
  EXPECT_TRUE(logged("hackrf_device_list() = 3"));
  EXPECT_EQ(log().back(), "hackrf_device_list_free()");
}

TEST_F(Radios, ListOpenClaimsThatRadioOnly) {
  hackrf_device_list_t* list = hackrf_device_list();
  hackrf_device *b = nullptr, *again = nullptr, *first = nullptr;
  ASSERT_EQ(hackrf_device_list_open(list, 1, &b), 0);
  EXPECT_EQ(hackrf_device_list_open(list, 1, &again), HACKRF_ERROR_LIBUSB) << "claimed";
  EXPECT_EQ(again, nullptr);
  // hackrf_open takes the first radio, which is still free.
  ASSERT_EQ(hackrf_open(&first), 0);
  EXPECT_EQ(hackrf_open(&again), HACKRF_ERROR_LIBUSB);
  EXPECT_TRUE(logged("hackrf_device_list_open(1) = 0 " + SERIAL_B));
  EXPECT_TRUE(logged("hackrf_device_list_open(1) = -1000"));
  EXPECT_EQ(hackrf_exit(), HACKRF_ERROR_NOT_LAST_DEVICE);
  EXPECT_EQ(hackrf_close(first), 0);
  EXPECT_EQ(hackrf_exit(), HACKRF_ERROR_NOT_LAST_DEVICE) << "radio 1 is still open";
  EXPECT_EQ(hackrf_close(b), 0);
  ASSERT_EQ(hackrf_device_list_open(list, 1, &b), 0) << "free again after close";
  hackrf_device_list_free(list);
  EXPECT_EQ(hackrf_close(b), 0);
  EXPECT_EQ(hackrf_exit(), 0);
}

TEST_F(Radios, OpenBySerialMatchesAsTheLibraryDoes) {
  struct row {
    const char* what;
    std::optional<std::string> serial;  // input: nullopt passes NULL
    int result;                         // verify:
    std::string opened;                 // the radio's serial on success
  };
  const row rows[] = {
      {"NULL is the first radio", std::nullopt, 0, SERIAL_A},
      {"the whole number", SERIAL_C, 0, SERIAL_C},
      {"a unique tail", "0a6b2c", 0, SERIAL_C},
      {"a tail two radios share: the first", "1e5f", 0, SERIAL_A},
      {"an empty tail matches the first", "", 0, SERIAL_A},
      {"a tail of the second only", "0000001e5f", 0, SERIAL_B},
      {"case counts", "0A6B2C", HACKRF_ERROR_NOT_FOUND, ""},
      {"no such tail", "0a6b2d", HACKRF_ERROR_NOT_FOUND, ""},
      {"longer than a serial number", "0" + SERIAL_C, HACKRF_ERROR_NOT_FOUND, ""},
  };
  for (const auto& r : rows) {
    configure({{"VRADIO_SERIALS", SERIAL_A + "," + SERIAL_B + "," + SERIAL_C}});
    ASSERT_EQ(hackrf_init(), 0);
    hackrf_device* d = reinterpret_cast<hackrf_device*>(0x77);
    int result = hackrf_open_by_serial(r.serial ? r.serial->c_str() : nullptr, &d);
    EXPECT_EQ(result, r.result) << r.what;
    std::string shown = r.serial ? *r.serial : "NULL";
    if (r.result == 0) {
      EXPECT_EQ(log().back(), "hackrf_open_by_serial(" + shown + ") = 0 " + r.opened) << r.what;
      // The same radio again is claimed.
      hackrf_device* e = nullptr;
      EXPECT_EQ(hackrf_open_by_serial(r.opened.c_str(), &e), HACKRF_ERROR_LIBUSB) << r.what;
      EXPECT_EQ(hackrf_close(d), 0);
    } else {
      EXPECT_EQ(d, reinterpret_cast<hackrf_device*>(0x77)) << r.what << ": handle untouched";
      EXPECT_EQ(log().back(), "hackrf_open_by_serial(" + shown + ") = " + std::to_string(r.result))
          << r.what;
    }
  }
}

TEST_F(Radios, EachRadioStreamsItsOwnTuning) {
  // Two radios open and streaming at once, each at its own frequency: one
  // carrier is 100 kHz above the first radio and 200 kHz below the second.
  configure({{"VRADIO_SERIALS", SERIAL_A + "," + SERIAL_B},
             {"VRADIO_SOURCE", "scene:carrier:freq=100.1M"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4000"}});
  ASSERT_EQ(hackrf_init(), 0);
  hackrf_device *a = nullptr, *b = nullptr;
  ASSERT_EQ(hackrf_open_by_serial(SERIAL_A.c_str(), &a), 0);
  ASSERT_EQ(hackrf_open_by_serial(SERIAL_B.c_str(), &b), 0);
  for (hackrf_device* d : {a, b}) ASSERT_EQ(hackrf_set_sample_rate(d, 1e6), 0);
  ASSERT_EQ(hackrf_set_freq(a, 100000000), 0);
  ASSERT_EQ(hackrf_set_freq(b, 100300000), 0);
  receiver ra, rb;
  ASSERT_EQ(hackrf_start_rx(a, on_samples, &ra), 0);
  ASSERT_EQ(hackrf_start_rx(b, on_samples, &rb), 0);
  ASSERT_TRUE(wait_until([&] { return ra.calls >= 2 && rb.calls >= 2; }));
  EXPECT_EQ(hackrf_stop_rx(a), 0);
  EXPECT_EQ(hackrf_is_streaming(b), HACKRF_TRUE) << "stopping one radio leaves the other";
  EXPECT_EQ(hackrf_close(b), 0);
  EXPECT_EQ(hackrf_close(a), 0);
  EXPECT_NEAR(iq::tone_frequency(iq::to_samples(ra.blocks[0]), 1e6), 100000, 3000);
  EXPECT_NEAR(iq::tone_frequency(iq::to_samples(rb.blocks[0]), 1e6), -200000, 3000);
}

TEST_F(Radios, ListCallsWithBadArgumentsAreRefused) {
  hackrf_device_list_t* list = hackrf_device_list();
  hackrf_device* d = reinterpret_cast<hackrf_device*>(0x55);
  hackrf_device_list_t not_a_list{};
  struct row {
    const char* what;
    hackrf_device_list_t* list;  // input:
    int idx;
    hackrf_device** device;
  };
  const row rows[] = {
      {"no list", nullptr, 0, &d},
      {"a list the library never gave", &not_a_list, 0, &d},
      {"index below 0", list, -1, &d},
      {"index past the last radio", list, 3, &d},
      {"no handle pointer", list, 0, nullptr},
  };
  for (const auto& r : rows)
    EXPECT_EQ(hackrf_device_list_open(r.list, r.idx, r.device), HACKRF_ERROR_INVALID_PARAM)
        << r.what;
  EXPECT_EQ(d, reinterpret_cast<hackrf_device*>(0x55));
  EXPECT_EQ(hackrf_open_by_serial(SERIAL_A.c_str(), nullptr), HACKRF_ERROR_INVALID_PARAM);
  hackrf_device_list_free(list);
  EXPECT_EQ(hackrf_device_list_open(list, 0, &d), HACKRF_ERROR_INVALID_PARAM) << "freed";
  hackrf_device_list_free(list);
  EXPECT_EQ(log().back(), "hackrf_device_list_free() = not a list");
  // A serial argument is logged on one line, shortened, whatever it holds.
  EXPECT_EQ(hackrf_open_by_serial("ab\ncd", &d), HACKRF_ERROR_NOT_FOUND);
  EXPECT_EQ(log().back(), "hackrf_open_by_serial(ab?cd) = -5");
  std::string long_serial(100, '7');
  EXPECT_EQ(hackrf_open_by_serial(long_serial.c_str(), &d), HACKRF_ERROR_NOT_FOUND);
  EXPECT_EQ(log().back(), "hackrf_open_by_serial(" + std::string(40, '7') + "~) = -5");
}

TEST_F(Radios, NoListBeforeInitAndNoRadiosWithoutADevice) {
  ASSERT_EQ(hackrf_exit(), 0);
  EXPECT_EQ(hackrf_device_list(), nullptr);
  hackrf_device* d = nullptr;
  EXPECT_EQ(hackrf_open_by_serial(SERIAL_A.c_str(), &d), HACKRF_ERROR_LIBUSB);
  configure({{"VRADIO_NO_DEVICE", "1"}, {"VRADIO_SERIALS", SERIAL_A}});
  ASSERT_EQ(hackrf_init(), 0);
  hackrf_device_list_t* list = hackrf_device_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->devicecount, 0);
  EXPECT_EQ(hackrf_device_list_open(list, 0, &d), HACKRF_ERROR_INVALID_PARAM);
  hackrf_device_list_free(list);
  EXPECT_EQ(hackrf_open_by_serial(nullptr, &d), HACKRF_ERROR_NOT_FOUND);
  EXPECT_EQ(hackrf_open_by_serial(SERIAL_A.c_str(), &d), HACKRF_ERROR_NOT_FOUND);
  EXPECT_EQ(d, nullptr);
}

TEST_F(Radios, TheDefaultIsOneRadioWithAFixedSerial) {
  configure({});
  ASSERT_EQ(hackrf_init(), 0);
  hackrf_device_list_t* list = hackrf_device_list();
  ASSERT_EQ(list->devicecount, 1);
  EXPECT_STREQ(list->serial_numbers[0], "0000000000000000088869dc2d8c1c1f");
  hackrf_device_list_free(list);
  hackrf_device* d = nullptr;
  ASSERT_EQ(hackrf_open_by_serial("1c1f", &d), 0);
  EXPECT_EQ(hackrf_close(d), 0);
}

// ---- the baseband filter -----------------------------------------------------------

TEST_F(Radio, FilterBandwidthsAreComputedAsTheLibraryDoes) {
  // input: a bandwidth; verify: both library choices, as the installed
  // libhackrf 2022.09.1 answers them.
  struct row {
    uint32_t asked;     // input:
    uint32_t computed;  // verify: hackrf_compute_baseband_filter_bw
    uint32_t down_lt;   // hackrf_compute_baseband_filter_bw_round_down_lt
  };
  const row rows[] = {
      {0, 1750000, 1750000},          {1, 1750000, 1750000},
      {756000, 1750000, 1750000},     {1750000, 1750000, 1750000},
      {1750001, 1750000, 1750000},    {2500000, 2500000, 1750000},
      {3000000, 2500000, 2500000},    {3500000, 3500000, 2500000},
      {15000000, 15000000, 14000000}, {16000000, 15000000, 15000000},
      {27999999, 24000000, 24000000}, {28000000, 28000000, 24000000},
      {28000001, 0, 28000000},  // the library's table walk ends on its terminator
      {0xffffffff, 0, 28000000},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(hackrf_compute_baseband_filter_bw(r.asked), r.computed) << r.asked;
    EXPECT_EQ(hackrf_compute_baseband_filter_bw_round_down_lt(r.asked), r.down_lt) << r.asked;
  }
  EXPECT_TRUE(logged("hackrf_compute_baseband_filter_bw(756000) = 1750000"));
  EXPECT_TRUE(logged("hackrf_compute_baseband_filter_bw_round_down_lt(3000000) = 2500000"));
}

TEST_F(Radio, TheRateSetsTheFilterAndTheProgramMaySetItAgain) {
  // input: calls in order; verify: the filter the log reports after each.
  hackrf_device* d = open_radio();
  struct row {
    std::function<int()> call;  // input:
    int result;                 // verify:
    std::string line;           // the call's line, then the filter's ("" for none)
    std::string filter;
  };
  const row rows[] = {
      {[&] { return hackrf_set_sample_rate(d, 1008000); }, 0, "hackrf_set_sample_rate(1008000) = 0",
       "# baseband filter 1750000 Hz"},
      {[&] { return hackrf_set_sample_rate(d, 10e6); }, 0, "hackrf_set_sample_rate(10000000) = 0",
       "# baseband filter 7000000 Hz"},
      {[&] { return hackrf_set_sample_rate(d, 20e6); }, 0, "hackrf_set_sample_rate(20000000) = 0",
       "# baseband filter 15000000 Hz"},
      // Three quarters is above 28 MHz: the library asks for 0, the narrowest.
      {[&] { return hackrf_set_sample_rate(d, 40e6); }, 0, "hackrf_set_sample_rate(40000000) = 0",
       "# baseband filter 1750000 Hz"},
      // The firmware takes the narrowest filter at least as wide as asked.
      {[&] { return hackrf_set_baseband_filter_bandwidth(d, 1800000); }, 0,
       "hackrf_set_baseband_filter_bandwidth(1800000) = 0", "# baseband filter 2500000 Hz"},
      {[&] { return hackrf_set_baseband_filter_bandwidth(d, 0); }, 0,
       "hackrf_set_baseband_filter_bandwidth(0) = 0", "# baseband filter 1750000 Hz"},
      {[&] { return hackrf_set_baseband_filter_bandwidth(d, 28000000); }, 0,
       "hackrf_set_baseband_filter_bandwidth(28000000) = 0", "# baseband filter 28000000 Hz"},
      // ... and refuses a wider one, keeping its filter.
      {[&] { return hackrf_set_baseband_filter_bandwidth(d, 28000001); }, HACKRF_ERROR_LIBUSB,
       "hackrf_set_baseband_filter_bandwidth(28000001) = -1000", ""},
      {[&] { return hackrf_set_sample_rate(d, 0); }, HACKRF_ERROR_INVALID_PARAM,
       "hackrf_set_sample_rate(0) = -2", ""},
      {[] { return hackrf_set_baseband_filter_bandwidth(nullptr, 5000000); },
       HACKRF_ERROR_INVALID_PARAM, "hackrf_set_baseband_filter_bandwidth(5000000) = -2", ""},
  };
  for (const auto& r : rows) {
    size_t before = log().size();
    EXPECT_EQ(r.call(), r.result) << r.line;
    auto lines = log();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    std::vector<std::string> want{r.line};
    if (!r.filter.empty()) want.push_back(r.filter);
    EXPECT_EQ(added, want);
  }
}

TEST_F(Radio, TheFilterSetByTheProgramShapesTheBand) {
  // A carrier 2.0001 MHz above the tuning at 1 MS/s folds to 100 Hz. The
  // 1.75 MHz filter the rate brings takes 35.9 dB off it; a 5 MHz filter 0.44
  // dB; an ideal band drops it.
  struct row {
    std::optional<uint32_t> filter;  // input: set after the rate
    bool ideal;
    double rms_low, rms_high;  // verify:
  };
  const row rows[] = {
      {std::nullopt, false, 0.3, 1.7},  // 0.5 x 127 x 10^(-35.9/20) = 1.02
      {5000000, false, 59.5, 61.2},     // 0.5 x 127 x 10^(-0.44/20) = 60.3
      {5000000, true, 0, 0},
  };
  for (const auto& r : rows) {
    env_list env = {{"VRADIO_SOURCE", "scene:carrier:freq=102.0001M,level=0.5"},
                    {"VRADIO_SPEED", "max"},
                    {"VRADIO_BLOCK_BYTES", "20000"}};
    if (r.ideal) env.push_back({"VRADIO_IDEAL_BAND", "1"});
    configure(env);
    hackrf_device* d = open_radio();
    ASSERT_EQ(hackrf_set_sample_rate(d, 1e6), 0);
    ASSERT_EQ(hackrf_set_freq(d, 100000000), 0);
    if (r.filter) {
      ASSERT_EQ(hackrf_set_baseband_filter_bandwidth(d, *r.filter), 0);
    }
    receiver got;
    stream_blocks(d, got, 1);
    ASSERT_GE(got.calls, 1);
    auto x = iq::to_samples(got.blocks[0]);
    EXPECT_GE(iq::rms(x), r.rms_low);
    EXPECT_LE(iq::rms(x), r.rms_high);
    if (r.rms_low > 10) {
      EXPECT_NEAR(iq::tone_frequency(x, 1e6), 100, 30);
    }
    hackrf_close(d);
    hackrf_exit();
  }
}

// ---- the call log ---------------------------------------------------------------

TEST_F(Radio, CallLogRecordsARunInOrder) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "512"}});
  hackrf_device* d = open_radio();
  uint8_t board;
  char version[256];
  receiver r;
  hackrf_board_id_read(d, &board);
  hackrf_version_string_read(d, version, 255);
  hackrf_board_id_name(static_cast<hackrf_board_id>(board));
  hackrf_set_freq(d, 100252000);
  hackrf_set_sample_rate(d, 1008000);
  hackrf_set_vga_gain(d, 24);
  hackrf_set_lna_gain(d, 24);
  hackrf_set_amp_enable(d, 0);
  hackrf_start_rx(d, on_samples, &r);
  ASSERT_TRUE(wait_until([&] { return r.calls >= 2; }));
  // A polled query is written once while its answer stays the same.
  for (int i = 0; i < 1000; ++i) hackrf_is_streaming(d);
  hackrf_stop_rx(d);
  hackrf_is_streaming(d);
  hackrf_close(d);
  hackrf_exit();
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "hackrf_init() = 0",
                       "hackrf_open() = 0",
                       "hackrf_board_id_read() = 0",
                       "hackrf_version_string_read(255) = 0",
                       "hackrf_board_id_name(2) = HackRF One",
                       "hackrf_set_freq(100252000) = 0",
                       "hackrf_set_sample_rate(1008000) = 0",
                       "# baseband filter 1750000 Hz",
                       "hackrf_set_vga_gain(24) = 0",
                       "hackrf_set_lna_gain(24) = 0",
                       "hackrf_set_amp_enable(0) = 0",
                       "hackrf_start_rx() = 0",
                       "hackrf_is_streaming() = 1",
                       "hackrf_stop_rx() = 0",
                       "hackrf_is_streaming() = -1004",
                       "hackrf_close() = 0",
                       "hackrf_exit() = 0",
                   }));
}

// ---- bytes ----------------------------------------------------------------------

TEST_F(Radio, DeliversSignedBytesFromEachSource) {
  std::string u8 = {char(0), char(1), char(127), char(128), char(129), char(255)};
  std::string s8 = {char(0x80), char(0x01), char(0x7F), char(0xFF), char(0x00), char(0x42)};
  std::ofstream(file("a.cu8"), std::ios::binary) << u8;
  std::ofstream(file("a.cs8"), std::ios::binary) << s8;
  std::ofstream(file("b.raw"), std::ios::binary) << u8;
  struct row {
    env_list env;               // input:
    std::vector<int8_t> first;  // verify: the first bytes delivered
  };
  const row rows[] = {
      {{{"VRADIO_SOURCE", "silence"}}, {0, 0, 0, 0, 0, 0}},
      {{}, {0, 0, 0, 0}},  // silence by default
      {{{"VRADIO_SOURCE", "pair:-5,17"}}, {-5, 17, -5, 17, -5, 17}},
      {{{"VRADIO_SOURCE", "file:" + file("a.cu8")}}, {-128, -127, -1, 0, 1, 127}},
      {{{"VRADIO_SOURCE", "file:" + file("b.raw")}, {"VRADIO_FILE_FORMAT", "u8"}},
       {-128, -127, -1, 0, 1, 127}},
      {{{"VRADIO_SOURCE", "file:" + file("a.cs8")}}, {-128, 1, 127, -1, 0, 0x42}},
      {{{"VRADIO_SOURCE", "file:" + file("a.cu8")}, {"VRADIO_FILE_FORMAT", "s8"}},
       {0, 1, 127, -128, -127, -1}},
  };
  for (const auto& row : rows) {
    env_list env = row.env;
    env.push_back({"VRADIO_SPEED", "max"});
    env.push_back({"VRADIO_BLOCK_BYTES", "6"});
    configure(env);
    hackrf_device* d = open_radio();
    receiver r;
    stream_blocks(d, r, 1);
    std::vector<int8_t> got = r.all();
    got.resize(std::min(got.size(), row.first.size()));
    EXPECT_EQ(got, row.first) << (row.env.empty() ? "default" : row.env[0].second);
    hackrf_close(d);
    hackrf_exit();
  }
}

TEST_F(Radio, TransfersHaveTheSetSizeAndTheProgramsContext) {
  configure(
      {{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "1000"}, {"VRADIO_SOURCE", "pair:1,2"}});
  hackrf_device* d = open_radio();
  receiver r;
  stream_blocks(d, r, 5);
  ASSERT_GE(r.calls, 5);
  for (const auto& t : r.transfers) {
    EXPECT_EQ(t.buffer_length, 1000);
    EXPECT_EQ(t.valid_length, 1000);
    EXPECT_EQ(t.device, d);
    EXPECT_EQ(t.rx_ctx, &r);
  }
  EXPECT_FALSE(r.overlapped) << "the callback runs on one thread, one block at a time";
}

TEST_F(Radio, ShortAndEmptyTransfersCarryTheStreamOnAndMarkTheStaleRest) {
  // The valid bytes of every transfer, end to end, are the stream a run of full
  // transfers delivers: a short transfer loses no sample and repeats none.
  const env_list common = {{"VRADIO_SOURCE", "scene:fm:freq=100.1M;noise:level=0.1"},
                           {"VRADIO_SPEED", "max"},
                           {"VRADIO_BLOCK_BYTES", "1000"}};
  configure(common);
  hackrf_device* d = open_radio();
  receiver full;
  stream_blocks(d, full, 4);
  hackrf_close(d);
  hackrf_exit();

  env_list env = common;
  env.push_back({"VRADIO_VALID_LENGTHS", "1000,0,250,998,2"});
  env.push_back({"VRADIO_CAPTURE", file("capture.s8")});
  configure(env);
  d = open_radio();
  receiver r;
  std::atomic<int> stale_errors{0};
  r.on_block = [&](int, hackrf_transfer* t) {
    for (int i = t->valid_length; i < t->buffer_length; ++i)
      if (t->buffer[i] != (i % 2 == 0 ? 0x7f : 0x80)) ++stale_errors;
  };
  stream_blocks(d, r, 10);
  ASSERT_GE(r.calls, 10);
  const int pattern[] = {1000, 0, 250, 998, 2};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r.transfers[i].buffer_length, 1000) << "transfer " << i;
    EXPECT_EQ(r.transfers[i].valid_length, pattern[i % 5]) << "transfer " << i;
  }
  EXPECT_EQ(stale_errors, 0);
  std::vector<int8_t> got = r.all(), want = full.all();
  ASSERT_GE(want.size(), 2 * (1000 + 250 + 998 + 2));
  got.resize(2 * (1000 + 250 + 998 + 2));
  want.resize(got.size());
  EXPECT_EQ(got, want);
  // The capture holds what was delivered: the valid bytes only.
  std::string copy = read_file(file("capture.s8"));
  ASSERT_EQ(copy.size(), r.bytes());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), r.all().begin(),
                         [](char a, int8_t b) { return static_cast<int8_t>(a) == b; }));
}

TEST_F(Radio, DefaultTransferIs262144Bytes) {
  configure({{"VRADIO_SPEED", "max"}});
  hackrf_device* d = open_radio();
  receiver r;
  stream_blocks(d, r, 1);
  ASSERT_GE(r.calls, 1);
  EXPECT_EQ(r.transfers[0].valid_length, 262144);
}

TEST_F(Radio, CaptureCopiesWhatWasDelivered) {
  configure({{"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4096"},
             {"VRADIO_SOURCE", "scene:fm:freq=100.1M;noise:level=0.1"},
             {"VRADIO_CAPTURE", file("copy.s8")}});
  hackrf_device* d = open_radio();
  hackrf_set_freq(d, 100000000);
  receiver r;
  stream_blocks(d, r, 7);
  hackrf_close(d);
  std::vector<int8_t> delivered = r.all();
  std::string copy = read_file(file("copy.s8"));
  ASSERT_EQ(copy.size(), delivered.size());
  EXPECT_EQ(std::memcmp(copy.data(), delivered.data(), copy.size()), 0);
}

// ---- the stream ending by itself --------------------------------------------------

TEST_F(Radio, CaptureEndDeliversTheShortTailThenStops) {
  // A real capture, no whole number of blocks long.
  const std::string capture = CAPTURES_DIR "/nexus-th_433.92M_250k.cu8";
  if (!std::filesystem::exists(capture)) GTEST_SKIP() << "no real captures beside the project";
  std::string bytes = read_file(capture);
  ASSERT_EQ(bytes.size(), 522288u);
  configure({{"VRADIO_SOURCE", "file:" + capture}, {"VRADIO_SPEED", "max"}});
  hackrf_device* d = open_radio();
  receiver r;
  ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
  ASSERT_TRUE(wait_until([&] { return hackrf_is_streaming(d) != HACKRF_TRUE; }));
  EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_STOPPED);
  ASSERT_EQ(r.calls, 2);
  EXPECT_EQ(r.transfers[0].valid_length, 262144);
  EXPECT_EQ(r.transfers[1].valid_length, 522288 - 262144);
  EXPECT_EQ(r.transfers[1].buffer_length, 522288 - 262144);
  std::vector<int8_t> got = r.all();
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(uint8_t(got[i]), uint8_t(bytes[i]) ^ 0x80) << "byte " << i;
  auto lines = log();
  auto ended = std::find(lines.begin(), lines.end(), "# stream ended: end of capture");
  auto seen = std::find(lines.begin(), lines.end(), "hackrf_is_streaming() = -1003");
  EXPECT_TRUE(ended != lines.end() && ended < seen) << "the event comes before the program sees it";
  EXPECT_EQ(hackrf_stop_rx(d), 0);
  EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_STOPPED);
}

TEST_F(Radio, LoopedCaptureContinuesSeamlessly) {
  const std::string capture = CAPTURES_DIR "/nexus-th_433.92M_250k.cu8";
  if (!std::filesystem::exists(capture)) GTEST_SKIP() << "no real captures beside the project";
  std::string bytes = read_file(capture);
  configure({{"VRADIO_SOURCE", "file:" + capture}, {"VRADIO_SPEED", "max"}, {"VRADIO_LOOP", "1"}});
  hackrf_device* d = open_radio();
  receiver r;
  stream_blocks(d, r, 5);  // 5 blocks: the file twice and a half
  ASSERT_GE(r.calls, 5);
  EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_EXIT_CALLED);
  std::vector<int8_t> got = r.all();
  for (size_t i = 0; i < 5 * 262144u; ++i)
    ASSERT_EQ(uint8_t(got[i]), uint8_t(bytes[i % bytes.size()]) ^ 0x80) << "byte " << i;
  for (const auto& t : r.transfers) EXPECT_EQ(t.valid_length, 262144);
}

TEST_F(Radio, CallbackResultEndsTheStream) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "64"}});
  hackrf_device* d = open_radio();
  EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_THREAD_ERR) << "before any stream";
  receiver r;
  r.stop_at = 3;
  ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
  ASSERT_TRUE(wait_until([&] { return hackrf_is_streaming(d) == HACKRF_ERROR_STREAMING_STOPPED; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.calls, 3);
  EXPECT_TRUE(logged("# stream ended: callback returned -1"));
  // It starts again, on the same handle.
  receiver again;
  stream_blocks(d, again, 2);
  EXPECT_GE(again.calls, 2);
}

TEST_F(Radio, StopAfterEndsTheStreamLikeAVanishingDevice) {
  // input: VRADIO_STOP_AFTER; verify: that many callbacks, then the stream stops by itself
  for (int n : {0, 1, 3}) {
    configure({{"VRADIO_SPEED", "max"},
               {"VRADIO_BLOCK_BYTES", "64"},
               {"VRADIO_STOP_AFTER", std::to_string(n)}});
    hackrf_device* d = open_radio();
    receiver r;
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    ASSERT_TRUE(
        wait_until([&] { return hackrf_is_streaming(d) == HACKRF_ERROR_STREAMING_STOPPED; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.calls, n);
    EXPECT_TRUE(logged("# stream ended: stop after " + std::to_string(n) + " blocks"));
    hackrf_close(d);
    hackrf_exit();
  }
}

// ---- fault injection --------------------------------------------------------------

TEST_F(Radio, InjectedFailuresHitTheNamedCall) {
  struct row {
    const char* rule;          // input: VRADIO_FAIL
    std::vector<int> results;  // verify: hackrf_set_freq results, call by call
  };
  const row rows[] = {
      {"hackrf_set_freq:2:-1000", {0, -1000, 0, 0}},
      {"hackrf_set_freq:*:-9999", {-9999, -9999, -9999, -9999}},
      {"hackrf_set_freq:1:-5,hackrf_set_freq:4:-2", {-5, 0, 0, -2}},
      {"hackrf_set_vga_gain:1:-1000", {0, 0, 0, 0}},  // another call's rule
  };
  for (const auto& r : rows) {
    configure({{"VRADIO_FAIL", r.rule}});
    hackrf_device* d = open_radio();
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(hackrf_set_freq(d, 100000000 + i));
    EXPECT_EQ(got, r.results) << r.rule;
    if (r.results[1] == -1000) {
      EXPECT_TRUE(logged("hackrf_set_freq(100000001) = -1000"));
    }
    hackrf_close(d);
  }
}

TEST_F(Radio, AHangingCallWaitsThenDoesItsWork) {
  // input: the 2nd set_freq waits 0.3 s; the 3rd also fails
  configure({{"VRADIO_HANG", "hackrf_set_freq:2:0.3,hackrf_set_freq:3:0.3"},
             {"VRADIO_FAIL", "hackrf_set_freq:3:-1000"}});
  hackrf_device* d = open_radio();
  std::vector<double> seconds;
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    results.push_back(hackrf_set_freq(d, 100000000 + i));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // verify: only the named calls wait; a hang does not stop the call working
  // (or failing as told)
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1000, 0}));
  EXPECT_LT(seconds[0], 0.25);
  EXPECT_GE(seconds[1], 0.3);
  EXPECT_GE(seconds[2], 0.3);
  EXPECT_LT(seconds[3], 0.25);
  EXPECT_TRUE(logged("hackrf_set_freq(100000001) = 0"));
  hackrf_close(d);
}

TEST_F(Radio, EveryCallThatReturnsACodeCanBeMadeToFail) {
  // input: the function a rule names (its 2nd call fails); verify: only that
  // call returns the rule's code, the calls before and after it do not, and
  // the log shows the failed call with the code.
  receiver r;
  uint8_t board;
  char text[256];
  const std::pair<const char*, std::function<int(hackrf_device*)>> rows[] = {
      {"hackrf_init", [](hackrf_device*) { return hackrf_init(); }},
      {"hackrf_exit", [](hackrf_device*) { return hackrf_exit(); }},
      {"hackrf_open",
       [](hackrf_device*) {
         hackrf_device* e = nullptr;
         return hackrf_open(&e);
       }},
      {"hackrf_close", [](hackrf_device* d) { return hackrf_close(d); }},
      {"hackrf_board_id_read", [&](hackrf_device* d) { return hackrf_board_id_read(d, &board); }},
      {"hackrf_version_string_read",
       [&](hackrf_device* d) { return hackrf_version_string_read(d, text, 255); }},
      {"hackrf_set_freq", [](hackrf_device* d) { return hackrf_set_freq(d, 100000000); }},
      {"hackrf_set_freq_explicit",
       [](hackrf_device* d) {
         return hackrf_set_freq_explicit(d, 2400000000ull, 0, RF_PATH_FILTER_BYPASS);
       }},
      {"hackrf_set_sample_rate", [](hackrf_device* d) { return hackrf_set_sample_rate(d, 2e6); }},
      {"hackrf_set_lna_gain", [](hackrf_device* d) { return hackrf_set_lna_gain(d, 16); }},
      {"hackrf_set_vga_gain", [](hackrf_device* d) { return hackrf_set_vga_gain(d, 16); }},
      {"hackrf_set_amp_enable", [](hackrf_device* d) { return hackrf_set_amp_enable(d, 1); }},
      {"hackrf_start_rx",
       [&](hackrf_device* d) {
         int result = hackrf_start_rx(d, on_samples, &r);
         hackrf_stop_rx(d);
         return result;
       }},
      {"hackrf_stop_rx", [](hackrf_device* d) { return hackrf_stop_rx(d); }},
      {"hackrf_is_streaming", [](hackrf_device* d) { return hackrf_is_streaming(d); }},
      {"hackrf_device_list_open",
       [](hackrf_device*) {
         hackrf_device_list_t* list = hackrf_device_list();
         hackrf_device* e = nullptr;
         int result = hackrf_device_list_open(list, 0, &e);
         if (result == 0) hackrf_close(e);
         hackrf_device_list_free(list);
         return result;
       }},
      {"hackrf_set_baseband_filter_bandwidth",
       [](hackrf_device* d) { return hackrf_set_baseband_filter_bandwidth(d, 5000000); }},
      {"hackrf_open_by_serial",
       [](hackrf_device*) {
         hackrf_device* e = nullptr;
         int result = hackrf_open_by_serial(nullptr, &e);
         if (result == 0) hackrf_close(e);
         return result;
       }},
  };
  for (const auto& [name, call] : rows) {
    const std::string function = name;
    configure({{"VRADIO_FAIL", function + ":2:-1234"}, {"VRADIO_SPEED", "max"}});
    hackrf_device* d = open_radio();  // call 1 of hackrf_init and hackrf_open
    // The opens of a radio are tried on a second one, the first being open.
    if (function == "hackrf_device_list_open" || function == "hackrf_open_by_serial")
      hackrf_close(d);
    if (function != "hackrf_init" && function != "hackrf_open") {
      EXPECT_NE(call(d), -1234) << function << ": call 1";
    }
    EXPECT_EQ(call(d), -1234) << function << ": call 2";
    EXPECT_NE(call(d), -1234) << function << ": call 3";
    auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(" = -1234"); }),
              1)
        << function;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(function + "(", 0) == 0 && l.ends_with(") = -1234");
    })) << function;
    hackrf_close(d);
  }
}

TEST_F(Radio, AFailedCallDoesNothingElse) {
  // A failed hackrf_open leaves the handle alone; a failed retune keeps the
  // tuning; a failed start streams nothing.
  configure({{"VRADIO_FAIL", "hackrf_open:1:-1000,hackrf_set_freq:2:-1000,hackrf_start_rx:1:-1000"},
             {"VRADIO_SOURCE", "scene:carrier:freq=100.1M"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "2000"}});
  ASSERT_EQ(hackrf_init(), 0);
  hackrf_device* d = reinterpret_cast<hackrf_device*>(0x99);
  EXPECT_EQ(hackrf_open(&d), -1000);
  EXPECT_EQ(d, reinterpret_cast<hackrf_device*>(0x99));
  ASSERT_EQ(hackrf_open(&d), 0);
  ASSERT_EQ(hackrf_set_sample_rate(d, 1e6), 0);
  ASSERT_EQ(hackrf_set_freq(d, 100000000), 0);
  EXPECT_EQ(hackrf_set_freq(d, 100050000), -1000);
  receiver r;
  EXPECT_EQ(hackrf_start_rx(d, on_samples, &r), -1000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_THREAD_ERR);
  stream_blocks(d, r, 1);
  ASSERT_GE(r.calls, 1);
  EXPECT_NEAR(iq::tone_frequency(iq::to_samples(r.blocks[0]), 1e6), 100000, 10);
}

// ---- tuning while streaming ----------------------------------------------------------

TEST_F(Radio, RetuneTakesEffectFromTheNextBlock) {
  // A carrier at 100.1 MHz; 1000 samples a block at 1 MHz. The callback
  // retunes during blocks 2 and 4; blocks 3 and 5 show it.
  configure({{"VRADIO_SOURCE", "scene:carrier:freq=100.1M,level=0.5"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "2000"}});
  hackrf_device* d = open_radio();
  hackrf_set_sample_rate(d, 1e6);
  hackrf_set_freq(d, 100000000);
  receiver r;
  r.on_block = [&](int block, hackrf_transfer*) {
    if (block == 2) hackrf_set_freq(d, 100070000);
    // The carrier leaves the band, and the filter's skirt: 1 MHz away it would
    // still fold in, attenuated by 3 dB.
    if (block == 4) hackrf_set_freq(d, 105000000);
  };
  stream_blocks(d, r, 5);
  ASSERT_GE(r.calls, 5);
  // input: block; verify: the carrier's offset (freq - tuned), or nothing
  const double offsets[] = {100000, 100000, 30000, 30000};
  for (int b = 0; b < 4; ++b)
    EXPECT_NEAR(iq::tone_frequency(iq::to_samples(r.blocks[b]), 1e6), offsets[b], 5)
        << "block " << b + 1;
  EXPECT_EQ(iq::rms(iq::to_samples(r.blocks[4])), 0) << "block 5: out of band";
  // Phase-continuous across blocks: the step from the last sample of block 1
  // to the first of block 2 is the carrier's own step.
  auto a = iq::to_samples(r.blocks[0]), b = iq::to_samples(r.blocks[1]);
  double step = std::arg(b.front() * std::conj(a.back())) * 1e6 / (2 * std::numbers::pi);
  EXPECT_NEAR(step, 100000, 2000);
}

TEST_F(Radio, SynthesizedFmToneIsRecovered) {
  // An FM station 200 kHz above the tuning, 1234 Hz at 5 kHz deviation, with noise.
  configure({{"VRADIO_SOURCE", "scene:fm:freq=433.12M,tone=1234,dev=5k,level=0.6;noise:level=0.02"},
             {"VRADIO_SPEED", "max"}});
  hackrf_device* d = open_radio();
  hackrf_set_sample_rate(d, 1e6);
  hackrf_set_freq(d, 432920000);
  receiver r;
  stream_blocks(d, r, 2);  // 262144 samples, 0.26 s
  ASSERT_GE(r.calls, 2);
  auto f = iq::fm_demodulate(iq::to_samples(r.all()), 1e6);
  EXPECT_NEAR(iq::mean(f), 200000, 100);
  for (double& v : f) v -= 200000;
  auto audio = iq::decimate(f, 50);  // 20 kHz
  EXPECT_NEAR(iq::dominant_frequency(audio, 20000, 100, 9000, 10), 1234, 1);
}

// ---- pacing ---------------------------------------------------------------------

TEST_F(Radio, PacedAtTheSampleRate) {
  // Blocks of 25000 bytes at 250 kHz: 12500 samples, 50 ms each at real time,
  // 12.5 ms at speed 4; about half a second in all. Pacing never runs early,
  // and the schedule is absolute, so a late block does not delay the next; a
  // loaded machine may still hold one callback up, hence the median interval
  // and the wide upper bound on the total.
  struct row {
    const char* speed;  // input:
    int blocks;
    double block_seconds;  // verify:
  };
  for (const row& p : {row{"1", 10, 0.05}, row{"4", 40, 0.0125}}) {
    configure({{"VRADIO_BLOCK_BYTES", "25000"}, {"VRADIO_SPEED", p.speed}});
    hackrf_device* d = open_radio();
    hackrf_set_sample_rate(d, 250000);
    receiver r;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> times;
    r.on_block = [&](int, hackrf_transfer*) {
      std::lock_guard<std::mutex> g(lock);
      times.push_back(std::chrono::steady_clock::now());
    };
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    ASSERT_TRUE(wait_until([&] { return r.calls >= p.blocks; }));
    hackrf_close(d);
    hackrf_exit();
    std::lock_guard<std::mutex> g(lock);
    double total = std::chrono::duration<double>(times[size_t(p.blocks) - 1] - start).count();
    std::vector<double> intervals;
    for (int i = 1; i < p.blocks; ++i)
      intervals.push_back(
          std::chrono::duration<double>(times[size_t(i)] - times[size_t(i) - 1]).count());
    std::nth_element(intervals.begin(), intervals.begin() + long(intervals.size() / 2),
                     intervals.end());
    double median = intervals[intervals.size() / 2];
    EXPECT_GE(total, p.blocks * p.block_seconds * 0.99) << "speed " << p.speed;
    EXPECT_LE(total, p.blocks * p.block_seconds * 1.5) << "speed " << p.speed;
    EXPECT_NEAR(median, p.block_seconds, p.block_seconds * 0.05) << "speed " << p.speed;
  }
}

TEST_F(Radio, ABandOfStationsStreamsPacedAt20MSps) {
  // Sixteen stations over 20 MHz as a periodic scene, streamed at the real
  // rate: the blocks keep to the schedule (never early) and carry the band,
  // an FM station 6.75 MHz up at its place. How fast the machine renders it is the
  // benchmark's business; here a slow one only makes the wait longer.
  std::string scene = "scene:periodic;noise:level=0.01";
  for (int k = 0; k < 16; ++k)
    scene += ";" + std::string(k % 2 ? "fm" : "am") +
             ":freq=" + std::to_string(90'500'000 + 1'250'000 * k) +
             ",tone=" + std::to_string(400 + 100 * k) + ",level=0.05";
  configure({{"VRADIO_SOURCE", scene}});
  hackrf_device* d = open_radio();
  hackrf_set_sample_rate(d, 20e6);
  hackrf_set_freq(d, 100e6);
  receiver r;
  const int blocks = 40;  // 5.2 M samples, 262 ms
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
  ASSERT_TRUE(wait_until([&] { return r.calls >= blocks; }, 60s));
  hackrf_close(d);
  hackrf_exit();
  // After the close: every block delivered was due by now, a block that came
  // after the wait included.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double delivered = double(r.bytes()) / 2;
  EXPECT_GE(elapsed, delivered / 20e6 * 0.99);
  EXPECT_TRUE(logged("# scene period 200000 samples"));  // 100 Hz grid: 10 ms
  RecordProperty("real_time_fraction", std::to_string(delivered / 20e6 / elapsed));
  // The FM station at 106.75 MHz, its constant envelope through the filter.
  auto x = iq::to_samples(r.all());
  x.resize(200000);
  std::vector<iq::sample> down;
  for (size_t i = 0; i + 800 <= x.size(); i += 800) {
    iq::sample sum = 0;
    for (size_t k = i; k < i + 800; ++k)
      sum += x[k] *
             std::polar(1.0, -2 * std::numbers::pi * std::fmod(6.75e6 * double(k), 20e6) / 20e6);
    down.push_back(sum / 800.0);
  }
  const double gain = 1 / std::sqrt(1 + std::pow(6.75 / 7.5, 10));  // the 15 MHz filter
  EXPECT_NEAR(iq::rms(down), 0.05 * 127 * gain, 0.3);
}

TEST_F(Radio, APeriodicSceneLogsItsPeriodForEachTuning) {
  configure({{"VRADIO_SOURCE", "scene:periodic;am:freq=100.02M,tone=1k;noise"},
             {"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4000"}});
  hackrf_device* d = open_radio();
  hackrf_set_sample_rate(d, 1e6);
  hackrf_set_freq(d, 100e6);
  receiver r;
  r.on_block = [d](int block, hackrf_transfer*) {
    if (block == 3) hackrf_set_freq(d, 100019500);  // takes effect from the next block
  };
  stream_blocks(d, r, 6);
  // A rate that is no whole number of Hz has no period.
  hackrf_set_sample_rate(d, 2e6 / 3);
  receiver again;
  stream_blocks(d, again, 2);
  hackrf_close(d);
  std::vector<std::string> periods;
  for (const auto& line : log())
    if (line.rfind("# scene period", 0) == 0) periods.push_back(line);
  EXPECT_EQ(periods,
            (std::vector<std::string>{"# scene period 1000 samples", "# scene period 2000 samples",
                                      "# scene period none: rendered as it goes"}));
}

TEST_F(Radio, StopIsPromptEvenMidBlock) {
  // input: a rate at which one block lasts 10 s, or 30000 years (beyond
  // what the clock counts); verify: no block comes, and stop does not wait.
  configure({{"VRADIO_BLOCK_BYTES", "2000"}});
  hackrf_device* d = open_radio();
  for (double rate : {100.0, 1e-9}) {
    hackrf_set_sample_rate(d, rate);
    receiver r;
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    std::this_thread::sleep_for(20ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hackrf_stop_rx(d), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << rate;
    EXPECT_EQ(r.calls, 0) << rate;
  }
}

// ---- stopping and closing from anywhere -----------------------------------------------

TEST_F(Radio, StopFromAnotherThreadEndsCallbacks) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "256"}});
  hackrf_device* d = open_radio();
  for (int round = 0; round < 3; ++round) {  // and starts again after each stop
    receiver r;
    r.on_block = [](int, hackrf_transfer*) { std::this_thread::sleep_for(100us); };
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    EXPECT_EQ(hackrf_start_rx(d, on_samples, &r), HACKRF_ERROR_BUSY) << "already streaming";
    ASSERT_TRUE(wait_until([&] { return r.calls >= 5; }));
    std::thread stopper([&] { EXPECT_EQ(hackrf_stop_rx(d), 0); });
    stopper.join();
    EXPECT_FALSE(r.inside) << "the callback is not running once stop returns";
    int seen = r.calls;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(r.calls, seen) << "and is not called again";
    EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_EXIT_CALLED);
    EXPECT_EQ(hackrf_stop_rx(d), 0) << "twice";
  }
  EXPECT_EQ(hackrf_close(d), 0);
  EXPECT_EQ(hackrf_close(d), HACKRF_ERROR_LIBUSB) << "closed twice: harmless";
  EXPECT_EQ(hackrf_stop_rx(d), HACKRF_ERROR_LIBUSB);
}

TEST_F(Radio, CloseWhileStreamingAndRetuningFromOtherThreads) {
  configure({{"VRADIO_SPEED", "max"},
             {"VRADIO_BLOCK_BYTES", "4096"},
             {"VRADIO_SOURCE", "scene:fm:freq=100.1M;noise"}});
  for (int round = 0; round < 3; ++round) {
    hackrf_device* d = open_radio();
    receiver r;
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    std::atomic<bool> done{false};
    std::thread tuner([&] {
      for (uint64_t f = 100000000; !done; f += 1000) {
        hackrf_set_freq(d, f);
        hackrf_set_sample_rate(d, 1e6 + double(f % 7));
        hackrf_set_lna_gain(d, 16);
      }
    });
    ASSERT_TRUE(wait_until([&] { return r.calls >= 10; }));
    std::thread closers[2] = {std::thread([&] { hackrf_close(d); }),
                              std::thread([&] { hackrf_stop_rx(d); })};
    for (auto& c : closers) c.join();
    EXPECT_NE(hackrf_close(d), 0) << "closed already";
    int seen = r.calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.calls, seen);
    done = true;
    tuner.join();
    EXPECT_EQ(hackrf_exit(), 0);
  }
  // Lines written by several threads at once are each whole:
  // hackrf_NAME(DIGITS) = CODE and nothing else, or the filter set with a rate.
  auto whole = [](const std::string& l) {
    if (l == "# baseband filter 1750000 Hz") return true;
    size_t open = l.find('('), close = l.find(") = ");
    if (l.rfind("hackrf_", 0) != 0 || open == std::string::npos || close == std::string::npos ||
        close < open)
      return false;
    auto all_of = [&](size_t from, size_t to, const char* set) {
      return l.find_first_not_of(set, from) >= to;
    };
    size_t code = close + 4 + (l.compare(close + 4, 1, "-") == 0 ? 1 : 0);
    return all_of(0, open, "abcdefghijklmnopqrstuvwxyz_") &&
           all_of(open + 1, close, "0123456789") && code < l.size() &&
           all_of(code, l.size(), "0123456789");
  };
  auto lines = log();
  EXPECT_GT(lines.size(), 100u);
  for (const auto& l : lines) ASSERT_TRUE(whole(l)) << l;
}

TEST_F(Radio, StartRacingAStopOrACloseLeavesNoStrayStream) {
  // Two threads call at once, as quenna's connection threads and its main
  // routine may. input: the call racing hackrf_start_rx; verify: the state
  // hackrf_is_streaming reports matches whether callbacks still come, and a
  // close leaves no stream behind to hold the radio busy for the next handle.
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "256"}});
  receiver r;
  auto quiet = [&] {
    int seen = r.calls;
    std::this_thread::sleep_for(2ms);
    return r.calls == seen;
  };
  auto race = [](const std::function<void()>& a, const std::function<void()>& b) {
    std::atomic<int> ready{0};
    auto at_once = [&](const std::function<void()>& f) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      f();
    };
    std::thread first(at_once, a), second(at_once, b);
    first.join();
    second.join();
  };
  hackrf_device* d = open_radio();
  for (int round = 0; round < 200; ++round) {
    race([&] { hackrf_start_rx(d, on_samples, &r); }, [&] { hackrf_stop_rx(d); });
    if (hackrf_is_streaming(d) == HACKRF_TRUE) {
      int seen = r.calls;
      ASSERT_TRUE(wait_until([&] { return r.calls > seen; })) << "round " << round;
    } else {
      ASSERT_TRUE(quiet()) << "round " << round << ": streams while it says it stopped";
    }
    hackrf_stop_rx(d);
  }
  for (int round = 0; round < 200; ++round) {
    race([&] { hackrf_start_rx(d, on_samples, &r); }, [&] { hackrf_close(d); });
    ASSERT_TRUE(quiet()) << "round " << round << ": a stream outlived its handle";
    ASSERT_EQ(hackrf_open(&d), 0);
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0) << "round " << round;
    hackrf_stop_rx(d);
  }
  hackrf_close(d);
}

TEST_F(Radio, StopAndCloseFromTheCallbackItself) {
  configure({{"VRADIO_SPEED", "max"}, {"VRADIO_BLOCK_BYTES", "256"}});
  // input: the call the callback makes at block 3; verify: no deadlock, no
  // callback after it, and the stream state it leaves
  struct row {
    const char* what;
    bool close;
  };
  for (const row& c : {row{"stop", false}, row{"close", true}}) {
    hackrf_device* d = open_radio();
    receiver r;
    r.on_block = [&](int block, hackrf_transfer*) {
      if (block == 3) {
        EXPECT_EQ(c.close ? hackrf_close(d) : hackrf_stop_rx(d), 0);
      }
    };
    ASSERT_EQ(hackrf_start_rx(d, on_samples, &r), 0);
    ASSERT_TRUE(wait_until([&] { return r.calls >= 3; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(r.calls, 3) << c.what;
    if (!c.close) {
      EXPECT_EQ(hackrf_is_streaming(d), HACKRF_ERROR_STREAMING_EXIT_CALLED);
      EXPECT_EQ(hackrf_close(d), 0);
    }
    EXPECT_EQ(hackrf_exit(), 0) << c.what;
  }
}

// ---- bad settings are loud ---------------------------------------------------------------

TEST_F(Radio, BadSettingsAbortWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A WAV whose format chunk claims more bytes than the file holds.
  const std::string bad_wav = file("short.wav");
  std::ofstream(bad_wav, std::ios::binary)
      << std::string("RIFF\x24\0\0\0WAVEfmt \xff\0\0\0\1\0", 22);
  struct row {
    const char* name;   // input:
    std::string value;  //
    std::string says;   // verify: on standard error
  };
  const row rows[] = {
      {"VRADIO_SOURCE", "scene:wavam:freq=1M,file=" + bad_wav,
       // The death test runs in a new process, with a directory of its own.
       "vradio: VRADIO_SOURCE: /tmp/vradio-test-.*/short.wav: short format chunk"},
      {"VRADIO_SPEED", "fast", "vradio: VRADIO_SPEED=fast: takes a number above 0"},
      {"VRADIO_SORCE", "silence", "vradio: VRADIO_SORCE is not a setting of the virtual radio"},
      {"VRADIO_SOURCE", "file:/nonexistent.cu8",
       "vradio: VRADIO_SOURCE: cannot read /nonexistent.cu8"},
      {"VRADIO_SOURCE", "scene:wavfm:freq=1M,file=/nonexistent.wav",
       "vradio: VRADIO_SOURCE: cannot read /nonexistent.wav"},
      {"VRADIO_LOG", "/nonexistent/dir/log", "vradio: cannot open VRADIO_LOG=/nonexistent/dir/log"},
  };
  for (const auto& r : rows) {
    EXPECT_DEATH(
        {
          setenv(r.name, r.value.c_str(), 1);
          vradio_reload_settings();
        },
        r.says.c_str());
  }
}

}  // namespace
