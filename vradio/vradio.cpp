// The virtual radio: the libhackrf calls that brisel and quenna make, answered
// by a simulated HackRF One. Loaded with LD_PRELOAD in place of the real
// library; configured by VRADIO_* environment variables (see README.md).
//
// This file holds the threads, the environment and the call log; what the
// radio receives is computed by the pure code in source.h and scene.h.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#pragma GCC visibility push(default)
#include <hackrf.h>
#pragma GCC visibility pop

#include "band.h"
#include "pace.h"
#include "settings.h"
#include "source.h"
#include "vradio_hooks.h"

extern char** environ;

namespace {
struct radio_device;
}

// The library's opaque handle. Handles are never freed, so a handle used after
// hackrf_close, or closed twice, is harmless: it only answers with an error.
struct hackrf_device {
  std::atomic<bool> open{false};
  radio_device* radio = nullptr;  // set before open, never changed after
  // HACKRF_TRUE while streaming, else the error code hackrf_is_streaming gives.
  std::atomic<int> stream_state{0};
};

namespace {

using namespace vradio;
using std::chrono::steady_clock;

// Objects that must outlive every thread: a stream thread may still run while
// the process exits, so these are never destroyed.
template <class T>
union never_destroyed {
  T value;
  never_destroyed() { ::new (&value) T(); }
  ~never_destroyed() {}
};

// Every handle hackrf_open ever gave out. 65536 opens per process is far beyond
// what a program does (quenna opens once per client connection).
constexpr size_t MAX_HANDLES = 65536;
hackrf_device handles[MAX_HANDLES];
std::atomic<size_t> handles_used{0};

// A closed handle answers with this: the device's USB handle is gone.
constexpr int CLOSED_HANDLE = HACKRF_ERROR_LIBUSB;

// One simulated device, one per serial number. Its settings survive
// hackrf_close and the next open, as a powered HackRF keeps them.
struct radio_device {
  char serial[SERIAL_LENGTH + 1] = {};  // as the library reports it
  std::atomic<uint64_t> frequency{0};
  std::atomic<double> rate{10e6};  // the HackRF's rate at power-on
  // The baseband filter's bandwidth, as hackrf_set_sample_rate would set it
  // for the power-on rate.
  std::atomic<uint32_t> filter{filter_for_rate(10e6)};
  std::atomic<uint32_t> lna{0}, vga{0};
  std::atomic<uint8_t> amp{0};
  std::atomic<hackrf_device*> owner{nullptr};  // the open handle, if any

  // The stream. control makes start, stop and close from different threads
  // take turns; lock and wake carry the pacing wait and the end of the thread.
  std::mutex control;
  std::mutex lock;
  std::condition_variable wake;
  bool running = false;  // a stream thread exists (guarded by lock)
  std::atomic<bool> stop{false};
};

struct process_config {
  radio_settings settings;
  unique_fd log;
  unique_fd capture;
};

// The library's state: hackrf_init and the opens, which take turns so that
// two opens never claim the same radio.
struct library_state {
  std::atomic<bool> initialized{false};
  std::mutex open_lock;
};

// Radios beyond the configured count are absent.
never_destroyed<std::array<radio_device, MAX_RADIOS>> the_radios;
never_destroyed<library_state> the_library;
never_destroyed<process_config> the_config;

library_state& library() {
  return the_library.value;
}

// The radios present: the configured serial numbers, none without a device.
std::atomic<size_t> radios_present{0};
const radio_settings& settings() {
  return the_config.value.settings;
}

// True on a stream thread: a call from the callback must not wait for the
// thread it runs on.
thread_local bool in_stream_thread = false;

// ---- call log ----------------------------------------------------------------

std::atomic<uint64_t> last_line_hash{0};

uint64_t line_hash(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(s[i])) * 1099511628211ull;
  return h | 1;
}

// One line per call, built on the stack and written with one write(), so lines
// from different threads never mix and a call from a signal handler cannot
// deadlock on the heap. repeatable: a line of a polled query, written only
// when it differs from the line before it.
void log_line(bool repeatable, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_line(bool repeatable, const char* format, ...) {
  int fd = the_config.value.log.fd;
  if (fd < 0) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) > sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  uint64_t h = line_hash(line, static_cast<size_t>(n));
  if (last_line_hash.exchange(h) == h && repeatable) return;
  ssize_t ignored = ::write(fd, line, static_cast<size_t>(n));
  (void)ignored;
}

[[noreturn]] void setup_error(const std::string& message) {
  std::fprintf(stderr, "vradio: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- fault injection -----------------------------------------------------------

enum call_id {
  CALL_INIT,
  CALL_EXIT,
  CALL_OPEN,
  CALL_CLOSE,
  CALL_BOARD_ID_READ,
  CALL_VERSION_STRING_READ,
  CALL_SET_FREQ,
  CALL_SET_FREQ_EXPLICIT,
  CALL_SET_SAMPLE_RATE,
  CALL_SET_LNA_GAIN,
  CALL_SET_VGA_GAIN,
  CALL_SET_AMP_ENABLE,
  CALL_START_RX,
  CALL_STOP_RX,
  CALL_IS_STREAMING,
  CALL_DEVICE_LIST_OPEN,
  CALL_OPEN_BY_SERIAL,
  CALL_SET_BASEBAND_FILTER_BANDWIDTH,
  CALL_COUNT
};

std::array<std::atomic<uint64_t>, CALL_COUNT> call_counts{};
// VRADIO_FAIL and VRADIO_HANG rules by call, resolved once from the names.
never_destroyed<std::array<std::vector<fail_rule>, CALL_COUNT>> the_failures;
never_destroyed<std::array<std::vector<fail_rule>, CALL_COUNT>> the_hangs;

// Counts the call, first waiting if a hang rule says so; the code it must fail
// with, if a rule says so.
std::optional<int> injected_failure(call_id id) {
  uint64_t n = call_counts[id].fetch_add(1) + 1;
  for (const auto& rule : the_hangs.value[id])
    if (rule.every_call || rule.nth == n)
      std::this_thread::sleep_for(std::chrono::duration<double>(rule.hang_seconds));
  for (const auto& rule : the_failures.value[id])
    if (rule.every_call || rule.nth == n) return rule.code;
  return std::nullopt;
}

// ---- handles -----------------------------------------------------------------

bool known_handle(const hackrf_device* d) {
  auto p = reinterpret_cast<uintptr_t>(d);
  auto first = reinterpret_cast<uintptr_t>(&handles[0]);
  if (p < first) return false;
  size_t index = (p - first) / sizeof(hackrf_device);
  return (p - first) % sizeof(hackrf_device) == 0 && index < handles_used.load();
}

// 0, or the code for a null, unknown or closed handle.
int check_handle(const hackrf_device* d) {
  if (d == nullptr || !known_handle(d)) return HACKRF_ERROR_INVALID_PARAM;
  if (!d->open.load()) return CLOSED_HANDLE;
  return 0;
}

// ---- the stream ----------------------------------------------------------------

struct stream_job {
  hackrf_device* device = nullptr;
  hackrf_sample_block_cb_fn callback = nullptr;
  void* rx_ctx = nullptr;
  source_config config;
  source_state source;
  int block_bytes = DEFAULT_BLOCK_BYTES;
  double speed = 1;
  bool speed_max = false;
  std::optional<uint64_t> stop_after;
  std::vector<int> valid_lengths;  // empty: every transfer full
  bool ideal_band = false;
  int capture_fd = -1;
};

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a full disk loses the copy, not the stream
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void run_stream(std::unique_ptr<stream_job> job) {
  in_stream_thread = true;
  radio_device& r = *job->device->radio;
  std::vector<uint8_t> buffer(static_cast<size_t>(job->block_bytes));
  // Blocks are due on an absolute schedule (pace.h), on the steady clock.
  auto clock_seconds = [] {
    return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  pace_schedule schedule = start_pace(clock_seconds());
  uint64_t blocks = 0;
  std::string ended;  // why the stream ended by itself; empty when stopped
  char reason[64];
  for (;;) {
    if (r.stop.load()) break;
    if (job->stop_after && blocks >= *job->stop_after) {
      std::snprintf(reason, sizeof reason, "stop after %llu blocks",
                    static_cast<unsigned long long>(blocks));
      ended = reason;
      break;
    }
    uint64_t frequency = r.frequency.load();
    double rate = r.rate.load();
    uint32_t filter = job->ideal_band ? 0 : r.filter.load();
    // A short transfer carries the next samples of the stream, fewer of them;
    // the rest of its buffer is what an earlier transfer left there.
    size_t wanted = buffer.size();
    if (!job->valid_lengths.empty())
      wanted = static_cast<size_t>(job->valid_lengths[blocks % job->valid_lengths.size()]);
    fill_result got;
    if (wanted > 0) {
      const scene_state& synth = job->source.synth;
      const double period_tuned = synth.period_tuned, period_rate = synth.period_rate;
      const uint32_t period_filter = synth.period_filter;
      got = fill_block(job->source, buffer.data(), wanted, frequency, rate, filter);
      // A periodic scene made its period for a new tuning: say whether it has
      // one, as a scene without one renders every station as it goes.
      if (synth.period_tuned != period_tuned || synth.period_rate != period_rate ||
          synth.period_filter != period_filter) {
        if (synth.period > 0)
          log_line(false, "# scene period %llu samples",
                   static_cast<unsigned long long>(synth.period));
        else
          log_line(false, "# scene period none: rendered as it goes");
      }
      if (got.bytes == 0) {
        ended = "end of capture";
        break;
      }
    }
    for (size_t i = got.bytes; i + 1 < buffer.size(); i += 2) {
      buffer[i] = STALE_I;
      buffer[i + 1] = STALE_Q;
    }
    if (!job->speed_max) {
      const double due_seconds = pace_block(schedule, got.bytes, rate, job->speed, clock_seconds());
      auto due = steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
          std::chrono::duration<double>(due_seconds)));
      std::unique_lock<std::mutex> lock(r.lock);
      if (r.wake.wait_until(lock, due, [&] { return r.stop.load(); })) break;
    }
    if (job->capture_fd >= 0) write_all(job->capture_fd, buffer.data(), got.bytes);
    hackrf_transfer transfer{};
    transfer.device = job->device;
    transfer.buffer = buffer.data();
    // A capture's tail ends the stream: it has no buffer beyond its bytes.
    transfer.buffer_length = static_cast<int>(got.at_end ? got.bytes : buffer.size());
    transfer.valid_length = static_cast<int>(got.bytes);
    transfer.rx_ctx = job->rx_ctx;
    int result = job->callback(&transfer);
    ++blocks;
    if (r.stop.load()) break;
    if (result != 0) {
      std::snprintf(reason, sizeof reason, "callback returned %d", result);
      ended = reason;
      break;
    }
    if (got.at_end) {
      ended = "end of capture";
      break;
    }
  }
  if (!ended.empty()) {
    // No more callbacks: a hackrf_start_rx from now on waits for this thread's
    // end instead of finding the radio busy.
    r.stop.store(true);
    // The event line comes before the state changes, so that whatever a program
    // does on seeing the stream stopped is logged after it.
    log_line(false, "# stream ended: %s", ended.c_str());
    int streaming = HACKRF_TRUE;
    job->device->stream_state.compare_exchange_strong(streaming, HACKRF_ERROR_STREAMING_STOPPED);
  }
  job.reset();
  std::lock_guard<std::mutex> lock(r.lock);
  r.running = false;
  r.wake.notify_all();
}

// Stops the stream and waits until its thread no longer runs the callback.
// From the callback's own thread it only marks the stream stopped.
void stop_stream(radio_device& r, hackrf_device* d) {
  // The state changes under control (except from the callback, where no start
  // can be in progress), so that a hackrf_start_rx running at the same time
  // cannot set it back to streaming after the stop has marked it.
  auto mark_stopped = [d] {
    int streaming = HACKRF_TRUE;
    if (d != nullptr)
      d->stream_state.compare_exchange_strong(streaming, HACKRF_ERROR_STREAMING_EXIT_CALLED);
  };
  if (in_stream_thread) {
    mark_stopped();
    r.stop.store(true);
    return;
  }
  std::lock_guard<std::mutex> control(r.control);
  mark_stopped();
  std::unique_lock<std::mutex> lock(r.lock);
  r.stop.store(true);
  r.wake.notify_all();
  r.wake.wait(lock, [&] { return !r.running; });
}

// ---- radios, opens and device lists ----------------------------------------------

bool any_radio_open() {
  size_t n = radios_present.load();
  for (size_t i = 0; i < n; ++i)
    if (the_radios.value[i].owner.load() != nullptr) return true;
  return false;
}

// Claims radio index for a new handle; 0 or the library's code.
int open_radio(size_t index, hackrf_device** device) {
  library_state& lib = library();
  // The real library crashes without hackrf_init; a clear error serves a test better.
  if (!lib.initialized.load()) return HACKRF_ERROR_LIBUSB;
  if (index >= radios_present.load()) return HACKRF_ERROR_NOT_FOUND;
  std::lock_guard<std::mutex> lock(lib.open_lock);
  radio_device& r = the_radios.value[index];
  // A claimed radio: the USB layer refuses a second claim.
  if (r.owner.load() != nullptr) return HACKRF_ERROR_LIBUSB;
  size_t h = handles_used.load();
  if (h >= MAX_HANDLES) return HACKRF_ERROR_NO_MEM;
  hackrf_device* d = &handles[h];
  d->radio = &r;
  d->stream_state.store(HACKRF_ERROR_STREAMING_THREAD_ERR);
  d->open.store(true);
  handles_used.store(h + 1);
  r.owner.store(d);
  *device = d;
  return 0;
}

// As the library matches: NULL is the first radio; a shorter serial number
// matches the tail of one, the first radio whose tail matches winning; more
// than 32 characters match none.
bool find_serial(const char* desired, size_t& index) {
  size_t n = radios_present.load();
  if (desired == nullptr) {
    index = 0;
    return n > 0;
  }
  size_t length = std::strlen(desired);
  if (length > SERIAL_LENGTH) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::strncmp(the_radios.value[i].serial + SERIAL_LENGTH - length, desired, length) == 0) {
      index = i;
      return true;
    }
  }
  return false;
}

// A program's serial argument as the log shows it: NULL, or at most 40
// characters with anything unprintable as '?', so a line stays one line.
constexpr size_t SHOWN_SERIAL_CHARS = 40;
constexpr size_t SHOWN_SERIAL_BYTES = SHOWN_SERIAL_CHARS + 4;
void show_serial(const char* serial, char (&shown)[SHOWN_SERIAL_BYTES]) {
  if (serial == nullptr) {
    std::strcpy(shown, "NULL");
    return;
  }
  size_t i = 0;
  for (; serial[i] != '\0' && i < SHOWN_SERIAL_CHARS; ++i)
    shown[i] = serial[i] >= 0x20 && serial[i] < 0x7f ? serial[i] : '?';
  if (serial[i] != '\0') shown[i++] = '~';  // shortened
  shown[i] = '\0';
}

// A list as hackrf_device_list gives it, and the storage its pointers point
// into. The program sees only list; the rest stays here until it is freed.
struct device_list_record {
  hackrf_device_list_t list{};
  std::vector<std::string> serial_text;
  std::vector<char*> serial_numbers;
  std::vector<hackrf_usb_board_id> board_ids;
  std::vector<int> device_index;
  std::vector<void*> usb_devices;
};

struct device_lists {
  std::mutex lock;
  std::vector<std::unique_ptr<device_list_record>> given;  // not yet freed
};
never_destroyed<device_lists> the_lists;

// The USB product id of the radios, from the board they report.
hackrf_usb_board_id usb_board_of(uint8_t board_id) {
  switch (board_id) {
    case BOARD_ID_JAWBREAKER:
      return USB_BOARD_ID_JAWBREAKER;
    case BOARD_ID_RAD1O:
      return USB_BOARD_ID_RAD1O;
    default:
      return USB_BOARD_ID_HACKRF_ONE;
  }
}

hackrf_device_list_t* make_device_list() {
  auto record = std::make_unique<device_list_record>();
  size_t n = radios_present.load();
  // Arrays of no radios are still valid pointers, as the library's calloc gives.
  record->serial_numbers.reserve(n + 1);
  record->board_ids.reserve(n + 1);
  record->device_index.reserve(n + 1);
  record->usb_devices.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) record->serial_text.emplace_back(the_radios.value[i].serial);
  for (size_t i = 0; i < n; ++i) {
    record->serial_numbers.push_back(record->serial_text[i].data());
    record->board_ids.push_back(usb_board_of(settings().board_id));
    record->device_index.push_back(static_cast<int>(i));
    record->usb_devices.push_back(&the_radios.value[i]);
  }
  hackrf_device_list_t& list = record->list;
  list.serial_numbers = record->serial_numbers.data();
  list.usb_board_ids = record->board_ids.data();
  list.usb_device_index = record->device_index.data();
  list.devicecount = static_cast<int>(n);
  list.usb_devices = record->usb_devices.data();
  list.usb_devicecount = static_cast<int>(n);
  std::lock_guard<std::mutex> lock(the_lists.value.lock);
  the_lists.value.given.push_back(std::move(record));
  return &list;
}

// The radio at position idx of a list given out and not freed. The program
// may have written into the list; the radio comes from the radio's own copy.
bool listed_radio(const hackrf_device_list_t* list, int idx, size_t& index) {
  std::lock_guard<std::mutex> lock(the_lists.value.lock);
  for (const auto& record : the_lists.value.given) {
    if (&record->list != list) continue;
    if (idx < 0 || static_cast<size_t>(idx) >= record->device_index.size()) return false;
    index = static_cast<size_t>(record->device_index[static_cast<size_t>(idx)]);
    return true;
  }
  return false;
}

bool free_device_list(const hackrf_device_list_t* list) {
  std::lock_guard<std::mutex> lock(the_lists.value.lock);
  auto& given = the_lists.value.given;
  auto it = std::find_if(given.begin(), given.end(),
                         [&](const auto& record) { return &record->list == list; });
  if (it == given.end()) return false;
  given.erase(it);
  return true;
}

// ---- settings ------------------------------------------------------------------

std::map<std::string, std::string> vradio_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("VRADIO_", 0) != 0) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string value = entry.substr(eq + 1);
    if (!value.empty()) env[entry.substr(0, eq)] = value;
  }
  return env;
}

unique_fd open_output(const char* name, const std::string& path, int flags) {
  if (path.empty()) return unique_fd();
  unique_fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (f.fd < 0)
    setup_error(std::string("cannot open ") + name + "=" + path + ": " + std::strerror(errno));
  return above_standard_descriptors(std::move(f));
}

void load_settings() {
  process_config& c = the_config.value;
  std::string error;
  radio_settings s;
  if (!parse_settings(vradio_environment(), s, error)) setup_error(error);
  if (s.source.kind == source_kind::scene) {
    auto loaded = std::make_shared<scene>(*s.source.the_scene);
    if (!load_scene_audio(*loaded, error)) setup_error("VRADIO_SOURCE: " + error);
    s.source.the_scene = std::move(loaded);
  }
  if (s.source.kind == source_kind::file) {
    capture_reader probe;
    if (!open_capture(s.source.path, s.source.file_unsigned, false, probe, error))
      setup_error("VRADIO_SOURCE: " + error);
  }
  const auto& names = failable_functions();
  auto by_call = [&](const std::vector<fail_rule>& rules, auto& lists) {
    for (auto& list : lists) list.clear();
    for (const auto& rule : rules)
      for (size_t id = 0; id < names.size(); ++id)
        if (names[id] == rule.name) lists[id].push_back(rule);
  };
  by_call(s.failures, the_failures.value);
  by_call(s.hangs, the_hangs.value);
  for (size_t i = 0; i < s.serials.size(); ++i)
    std::snprintf(the_radios.value[i].serial, sizeof the_radios.value[i].serial, "%s",
                  s.serials[i].c_str());
  radios_present.store(s.no_device ? 0 : s.serials.size());
  c.log = open_output("VRADIO_LOG", s.log_path, O_APPEND);
  c.capture = open_output("VRADIO_CAPTURE", s.capture_path, O_TRUNC);
  c.settings = std::move(s);
}

// Reads the environment when the library is loaded. Defined after every other
// object of this file, so it runs after their construction.
struct loader {
  loader() { load_settings(); }
} const at_load;

const char* error_text(int code) {
  switch (code) {
    case HACKRF_SUCCESS:
      return "HACKRF_SUCCESS";
    case HACKRF_TRUE:
      return "HACKRF_TRUE";
    case HACKRF_ERROR_INVALID_PARAM:
      return "invalid parameter(s)";
    case HACKRF_ERROR_NOT_FOUND:
      return "HackRF not found";
    case HACKRF_ERROR_BUSY:
      return "HackRF busy";
    case HACKRF_ERROR_NO_MEM:
      return "insufficient memory";
    case HACKRF_ERROR_LIBUSB:
      return "USB error";
    case HACKRF_ERROR_THREAD:
      return "transfer thread error";
    case HACKRF_ERROR_STREAMING_THREAD_ERR:
      return "streaming thread encountered an error";
    case HACKRF_ERROR_STREAMING_STOPPED:
      return "streaming stopped";
    case HACKRF_ERROR_STREAMING_EXIT_CALLED:
      return "streaming terminated";
    case HACKRF_ERROR_USB_API_VERSION:
      return "feature not supported by installed firmware";
    case HACKRF_ERROR_NOT_LAST_DEVICE:
      return "one or more HackRFs still in use";
    case HACKRF_ERROR_OTHER:
      return "unspecified error";
    default:
      return "unknown error code";
  }
}

const char* usb_board_text(int id) {
  switch (id) {
    case USB_BOARD_ID_JAWBREAKER:
      return "Jawbreaker";
    case USB_BOARD_ID_HACKRF_ONE:
      return "HackRF One";
    case USB_BOARD_ID_RAD1O:
      return "rad1o";
    case USB_BOARD_ID_INVALID:
      return "Invalid Board ID";
    default:
      return "Unknown Board ID";
  }
}

const char* board_text(int id) {
  switch (id) {
    case BOARD_ID_JELLYBEAN:
      return "Jellybean";
    case BOARD_ID_JAWBREAKER:
      return "Jawbreaker";
    case BOARD_ID_HACKRF1_OG:
      return "HackRF One";
    case BOARD_ID_RAD1O:
      return "rad1o";
    case BOARD_ID_HACKRF1_R9:
      return "HackRF One";
    case BOARD_ID_UNRECOGNIZED:
      return "unrecognized";
    case BOARD_ID_UNDETECTED:
      return "undetected";
    default:
      return "unknown";
  }
}

// Frequencies from 7250 MHz up: the firmware refuses them and the library
// reports the failed USB request.
constexpr uint64_t TOP_FREQUENCY_MHZ = 7250;

}  // namespace

extern "C" {

int hackrf_init() {
  int result = 0;
  if (auto f = injected_failure(CALL_INIT)) {
    result = *f;
  } else {
    library().initialized.store(true);
  }
  log_line(false, "hackrf_init() = %d", result);
  return result;
}

int hackrf_exit() {
  int result = 0;
  if (auto f = injected_failure(CALL_EXIT)) {
    result = *f;
  } else if (any_radio_open()) {
    result = HACKRF_ERROR_NOT_LAST_DEVICE;
  } else {
    library().initialized.store(false);
  }
  log_line(false, "hackrf_exit() = %d", result);
  return result;
}

hackrf_device_list_t* hackrf_device_list() {
  hackrf_device_list_t* list = nullptr;
  // The real library needs hackrf_init for its USB context; without it there
  // is no list to give.
  if (library().initialized.load()) list = make_device_list();
  if (list == nullptr)
    log_line(false, "hackrf_device_list() = NULL");
  else
    log_line(false, "hackrf_device_list() = %d", list->devicecount);
  return list;
}

int hackrf_device_list_open(hackrf_device_list_t* list, int idx, hackrf_device** device) {
  int result = 0;
  size_t index = 0;
  if (auto f = injected_failure(CALL_DEVICE_LIST_OPEN)) {
    result = *f;
  } else if (device == nullptr || !listed_radio(list, idx, index)) {
    result = HACKRF_ERROR_INVALID_PARAM;
  } else {
    result = open_radio(index, device);
  }
  if (result == 0)
    log_line(false, "hackrf_device_list_open(%d) = 0 %s", idx, the_radios.value[index].serial);
  else
    log_line(false, "hackrf_device_list_open(%d) = %d", idx, result);
  return result;
}

void hackrf_device_list_free(hackrf_device_list_t* list) {
  bool known = free_device_list(list);
  // The real library frees whatever it is given; a pointer that is no list
  // (or one freed already) is left alone here and shows in the log.
  log_line(false, "hackrf_device_list_free()%s", known ? "" : " = not a list");
}

int hackrf_open(hackrf_device** device) {
  int result = 0;
  if (auto f = injected_failure(CALL_OPEN)) {
    result = *f;
  } else if (device == nullptr) {
    result = HACKRF_ERROR_INVALID_PARAM;
  } else {
    // The library opens the first radio the USB layer finds, claimed or not.
    result = open_radio(0, device);
  }
  log_line(false, "hackrf_open() = %d", result);
  return result;
}

int hackrf_open_by_serial(const char* const desired_serial_number, hackrf_device** device) {
  int result = 0;
  size_t index = 0;
  if (auto f = injected_failure(CALL_OPEN_BY_SERIAL)) {
    result = *f;
  } else if (device == nullptr) {
    result = HACKRF_ERROR_INVALID_PARAM;
  } else if (!library().initialized.load()) {
    result = HACKRF_ERROR_LIBUSB;
  } else if (!find_serial(desired_serial_number, index)) {
    result = HACKRF_ERROR_NOT_FOUND;
  } else {
    result = open_radio(index, device);
  }
  char shown[SHOWN_SERIAL_BYTES];
  show_serial(desired_serial_number, shown);
  if (result == 0)
    log_line(false, "hackrf_open_by_serial(%s) = 0 %s", shown, the_radios.value[index].serial);
  else
    log_line(false, "hackrf_open_by_serial(%s) = %d", shown, result);
  return result;
}

int hackrf_close(hackrf_device* device) {
  int result = 0;
  if (auto f = injected_failure(CALL_CLOSE)) {
    result = *f;
  } else if (device == nullptr || !known_handle(device)) {
    result = HACKRF_ERROR_INVALID_PARAM;
  } else if (!device->open.exchange(false)) {
    result = CLOSED_HANDLE;
  } else {
    stop_stream(*device->radio, device);
    hackrf_device* self = device;
    device->radio->owner.compare_exchange_strong(self, nullptr);
  }
  log_line(false, "hackrf_close() = %d", result);
  return result;
}

const char* hackrf_usb_board_id_name(enum hackrf_usb_board_id usb_board_id) {
  const char* name = usb_board_text(static_cast<int>(usb_board_id));
  log_line(false, "hackrf_usb_board_id_name(%d) = %s", static_cast<int>(usb_board_id), name);
  return name;
}

int hackrf_board_id_read(hackrf_device* device, uint8_t* value) {
  int result = 0;
  if (auto f = injected_failure(CALL_BOARD_ID_READ)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    if (value == nullptr)
      result = HACKRF_ERROR_INVALID_PARAM;
    else
      *value = settings().board_id;
  }
  log_line(false, "hackrf_board_id_read() = %d", result);
  return result;
}

const char* hackrf_board_id_name(enum hackrf_board_id board_id) {
  const char* name = board_text(static_cast<int>(board_id));
  log_line(false, "hackrf_board_id_name(%d) = %s", static_cast<int>(board_id), name);
  return name;
}

int hackrf_version_string_read(hackrf_device* device, char* version, uint8_t length) {
  int result = 0;
  if (auto f = injected_failure(CALL_VERSION_STRING_READ)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    if (version == nullptr) {
      result = HACKRF_ERROR_INVALID_PARAM;
    } else {
      // As the library does: at most length characters, then a NUL after them.
      const std::string& text = settings().firmware;
      size_t n = text.size() < length ? text.size() : length;
      std::memcpy(version, text.data(), n);
      version[n] = '\0';
    }
  }
  log_line(false, "hackrf_version_string_read(%u) = %d", static_cast<unsigned>(length), result);
  return result;
}

const char* hackrf_error_name(enum hackrf_error errcode) {
  const char* name = error_text(static_cast<int>(errcode));
  log_line(false, "hackrf_error_name(%d) = %s", static_cast<int>(errcode), name);
  return name;
}

int hackrf_set_freq(hackrf_device* device, const uint64_t freq_hz) {
  int result = 0;
  if (auto f = injected_failure(CALL_SET_FREQ)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    if (freq_hz / 1000000 >= TOP_FREQUENCY_MHZ)
      result = HACKRF_ERROR_LIBUSB;
    else
      device->radio->frequency.store(freq_hz);
  }
  log_line(false, "hackrf_set_freq(%llu) = %d", static_cast<unsigned long long>(freq_hz), result);
  return result;
}

int hackrf_set_freq_explicit(hackrf_device* device, const uint64_t if_freq_hz,
                             const uint64_t lo_freq_hz, const enum rf_path_filter path) {
  int result = 0;
  if (auto f = injected_failure(CALL_SET_FREQ_EXPLICIT)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    // The library's own checks, in its order.
    if (if_freq_hz < 2150000000ull || if_freq_hz > 2750000000ull) {
      result = HACKRF_ERROR_INVALID_PARAM;
    } else if (path != RF_PATH_FILTER_BYPASS &&
               (lo_freq_hz < 84375000ull || lo_freq_hz > 5400000000ull)) {
      result = HACKRF_ERROR_INVALID_PARAM;
    } else if (static_cast<int>(path) > 2 || static_cast<int>(path) < 0) {
      result = HACKRF_ERROR_INVALID_PARAM;
    } else {
      // The received frequency: the IF itself, or the mixer's difference or sum.
      uint64_t rf = if_freq_hz;
      if (path == RF_PATH_FILTER_LOW_PASS)
        rf = if_freq_hz > lo_freq_hz ? if_freq_hz - lo_freq_hz : lo_freq_hz - if_freq_hz;
      else if (path == RF_PATH_FILTER_HIGH_PASS)
        rf = if_freq_hz + lo_freq_hz;
      device->radio->frequency.store(rf);
    }
  }
  log_line(false, "hackrf_set_freq_explicit(%llu, %llu, %d) = %d",
           static_cast<unsigned long long>(if_freq_hz), static_cast<unsigned long long>(lo_freq_hz),
           static_cast<int>(path), result);
  return result;
}

int hackrf_set_sample_rate(hackrf_device* device, const double freq_hz) {
  int result = 0;
  uint32_t filter = 0;
  if (auto f = injected_failure(CALL_SET_SAMPLE_RATE)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    // A rate of 0, below or not a number would stall the stream for ever.
    if (!(freq_hz > 0) || freq_hz > 1e12) {
      result = HACKRF_ERROR_INVALID_PARAM;
    } else {
      device->radio->rate.store(freq_hz);
      // The library sets the baseband filter itself with every rate.
      filter = filter_for_rate(freq_hz);
      device->radio->filter.store(filter);
    }
  }
  log_line(false, "hackrf_set_sample_rate(%.17g) = %d", freq_hz, result);
  if (filter != 0) log_line(false, "# baseband filter %u Hz", filter);
  return result;
}

int hackrf_set_baseband_filter_bandwidth(hackrf_device* device, const uint32_t bandwidth_hz) {
  int result = 0;
  uint32_t filter = 0;
  if (auto f = injected_failure(CALL_SET_BASEBAND_FILTER_BANDWIDTH)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    // The firmware takes the narrowest filter at least as wide, and refuses
    // the request above the widest.
    if (auto set = firmware_filter_bandwidth(bandwidth_hz)) {
      filter = *set;
      device->radio->filter.store(filter);
    } else {
      result = HACKRF_ERROR_LIBUSB;
    }
  }
  log_line(false, "hackrf_set_baseband_filter_bandwidth(%u) = %d", bandwidth_hz, result);
  if (filter != 0) log_line(false, "# baseband filter %u Hz", filter);
  return result;
}

uint32_t hackrf_compute_baseband_filter_bw(const uint32_t bandwidth_hz) {
  uint32_t result = compute_filter_bandwidth(bandwidth_hz);
  log_line(false, "hackrf_compute_baseband_filter_bw(%u) = %u", bandwidth_hz, result);
  return result;
}

uint32_t hackrf_compute_baseband_filter_bw_round_down_lt(const uint32_t bandwidth_hz) {
  uint32_t result = compute_filter_bandwidth_round_down_lt(bandwidth_hz);
  log_line(false, "hackrf_compute_baseband_filter_bw_round_down_lt(%u) = %u", bandwidth_hz, result);
  return result;
}

int hackrf_set_lna_gain(hackrf_device* device, uint32_t value) {
  int result = 0;
  if (auto f = injected_failure(CALL_SET_LNA_GAIN)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    if (value > 40)
      result = HACKRF_ERROR_INVALID_PARAM;
    else
      device->radio->lna.store(value & ~0x07u);  // 8 dB steps
  }
  log_line(false, "hackrf_set_lna_gain(%u) = %d", value, result);
  return result;
}

int hackrf_set_vga_gain(hackrf_device* device, uint32_t value) {
  int result = 0;
  if (auto f = injected_failure(CALL_SET_VGA_GAIN)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    if (value > 62)
      result = HACKRF_ERROR_INVALID_PARAM;
    else
      device->radio->vga.store(value & ~0x01u);  // 2 dB steps
  }
  log_line(false, "hackrf_set_vga_gain(%u) = %d", value, result);
  return result;
}

int hackrf_set_amp_enable(hackrf_device* device, const uint8_t value) {
  int result = 0;
  if (auto f = injected_failure(CALL_SET_AMP_ENABLE)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    // The firmware takes 0 (off) and 1 (on) and refuses the request otherwise.
    if (value > 1)
      result = HACKRF_ERROR_LIBUSB;
    else
      device->radio->amp.store(value);
  }
  log_line(false, "hackrf_set_amp_enable(%u) = %d", static_cast<unsigned>(value), result);
  return result;
}

int hackrf_start_rx(hackrf_device* device, hackrf_sample_block_cb_fn callback, void* rx_ctx) {
  int result = 0;
  if (auto f = injected_failure(CALL_START_RX)) {
    result = *f;
  } else if ((result = check_handle(device)) != 0) {
  } else if (callback == nullptr) {
    result = HACKRF_ERROR_INVALID_PARAM;
  } else if (in_stream_thread) {
    result = HACKRF_ERROR_BUSY;  // the stream calling in is still running
  } else {
    radio_device& r = *device->radio;
    std::lock_guard<std::mutex> control(r.control);
    std::unique_lock<std::mutex> lock(r.lock);
    if (!device->open.load()) {
      // Closed by another thread since the check above. hackrf_close clears
      // open before it takes control, so a stream started here would outlive
      // the handle and hold the radio busy for the next one.
      result = CLOSED_HANDLE;
    } else if (r.running && !r.stop.load()) {
      result = HACKRF_ERROR_BUSY;
    } else {
      // A stream that is ending (stopped from its callback, or at its end) is
      // let finish first: one stream thread at a time.
      r.wake.wait(lock, [&] { return !r.running; });
      const radio_settings& s = settings();
      auto job = std::make_unique<stream_job>();
      job->device = device;
      job->callback = callback;
      job->rx_ctx = rx_ctx;
      job->config = s.source;
      job->block_bytes = s.block_bytes;
      job->speed = s.speed;
      job->speed_max = s.speed_max;
      job->stop_after = s.stop_after;
      job->valid_lengths = s.valid_lengths;
      job->ideal_band = s.ideal_band;
      job->capture_fd = the_config.value.capture.fd;
      std::string error;
      if (!start_source(job->config, job->source, error)) setup_error("VRADIO_SOURCE: " + error);
      r.stop.store(false);
      r.running = true;
      device->stream_state.store(HACKRF_TRUE);
      // Detached: hackrf_stop_rx and hackrf_close wait for the thread's end
      // through running, and a thread that ended by itself needs no join.
      std::thread(run_stream, std::move(job)).detach();
    }
  }
  log_line(false, "hackrf_start_rx() = %d", result);
  return result;
}

int hackrf_stop_rx(hackrf_device* device) {
  int result = 0;
  if (auto f = injected_failure(CALL_STOP_RX)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    stop_stream(*device->radio, device);
  }
  log_line(false, "hackrf_stop_rx() = %d", result);
  return result;
}

int hackrf_is_streaming(hackrf_device* device) {
  int result = 0;
  if (auto f = injected_failure(CALL_IS_STREAMING)) {
    result = *f;
  } else if ((result = check_handle(device)) == 0) {
    result = device->stream_state.load();
  }
  log_line(true, "hackrf_is_streaming() = %d", result);
  return result;
}

void vradio_reload_settings(void) {
  for (radio_device& r : the_radios.value) {
    hackrf_device* open = r.owner.exchange(nullptr);
    if (open != nullptr) open->open.store(false);
    stop_stream(r, open);
    r.frequency.store(0);
    r.rate.store(10e6);
    r.filter.store(filter_for_rate(10e6));
    r.lna.store(0);
    r.vga.store(0);
    r.amp.store(0);
  }
  library().initialized.store(false);
  for (auto& c : call_counts) c.store(0);
  last_line_hash.store(0);
  load_settings();
}

}  // extern "C"
