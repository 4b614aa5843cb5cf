// The main routine of brisel and the only file that talks to the radio
// library: bring-up, the tuning plan and its hops, the console interrupt, the
// wait while the pipeline runs, and the shutdown.
#include <fcntl.h>
#include <libhackrf/hackrf.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_choice.h"
#include "pipeline.h"
#include "receiver.h"
#include "settings.h"
#include "tuning.h"

namespace brisel {

namespace {

// Set before any thread starts and read-only afterwards.
hackrf_device* radio = nullptr;
int32_t reported_buffer_bytes = 0;

constexpr int STREAM_CHECK_MS = 100;  // the radio stopping is noticed this fast

void plan_tuning(receiver_settings& s, int32_t index, bool hopping) {
  tuning_plan plan = plan_channel(s, index);
  int freq_result = hackrf_set_freq(radio, plan.capture_frequency);
  // A hop keeps the capture rate, and a failed retune while scanning is not
  // reported: the scan goes on.
  if (hopping) return;
  std::fputs(tuning_report(s, plan, reported_buffer_bytes, freq_result < 0).c_str(), stderr);
  if (hackrf_set_sample_rate(radio, plan.capture_rate) < 0)
    std::fputs("WARNING: Failed to set sample rate.\n", stderr);
}

// The signals that end a run as Ctrl+C does: the console's, a service
// manager's and a closed terminal's. They are blocked in every thread and
// taken only by the interrupt thread, with sigwait, so printing is safe there.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A shutdown still unfinished this long after the first signal hangs (a
// library call on a real device, or a reader that takes no more output): the
// next signal ends the process at once.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);

// Tells the interrupt thread that the wake-up it gets is the end of the run's.
std::atomic<bool> interrupt_thread_ending{false};

// The first signal asks the run to end; further ones within the grace time
// change nothing (a shell's timeout signals the program and then its process
// group, so two come at once). The thread never calls the radio library, so it
// stays free to take a later signal whatever the shutdown is waiting for; the
// main routine stops the stream as soon as it wakes.
void on_console_interrupt(sigset_t signals) {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (interrupt_thread_ending) return;
    const auto now = std::chrono::steady_clock::now();
    if (!first) {
      first = now;
      std::fputs("Signal caught, exiting!\n", stderr);
      do_exit = 1;
      wake_main();
    } else if (now - *first >= SHUTDOWN_GRACE) {
      // The signal's own default action, so the caller sees what ended it.
      std::signal(signal_number, SIG_DFL);
      sigset_t just_this;
      sigemptyset(&just_this);
      sigaddset(&just_this, signal_number);
      pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
      raise(signal_number);
      std::_Exit(128 + signal_number);  // not reached
    }
  }
}

// Runs the interrupt thread from bring-up to the end of the shutdown; the
// signals stay blocked afterwards, so one that comes later goes nowhere.
struct interrupt_thread {
  explicit interrupt_thread(const sigset_t& signals) : thread(on_console_interrupt, signals) {}
  ~interrupt_thread() {
    interrupt_thread_ending = true;
    pthread_kill(thread.native_handle(), SIGINT);
    thread.join();
  }
  interrupt_thread(const interrupt_thread&) = delete;
  interrupt_thread& operator=(const interrupt_thread&) = delete;
  std::thread thread;
};

// Where the scanner is: hops are told by the demodulation thread, a scan that
// rests by the main routine's wait.
std::mutex hops_lock;
hop_report hops;
// The first channel as given: the wide-band preset moves the entry itself.
uint32_t first_channel = 0;

int64_t milliseconds_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void tell_hops(const std::string& lines) {
  if (lines.empty()) return;
  // On a terminal the block progress line ends in '\r' and would show through
  // the end of a shorter line: each line clears the rest of its row there.
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  if (!terminal) {
    std::fputs(lines.c_str(), stderr);
    return;
  }
  for (char c : lines) {
    if (c == '\n') std::fputs("\x1b[K", stderr);
    std::fputc(c, stderr);
  }
}

const char* error_name(int code) {
  return hackrf_error_name(static_cast<hackrf_error>(code));
}

// The serial numbers of a list; the library leaves one null when it could not
// read it.
std::vector<std::string> serials_of(const hackrf_device_list_t* list) {
  std::vector<std::string> serials;
  for (int i = 0; list && i < list->devicecount; ++i) {
    const char* serial = list->serial_numbers[i];
    serials.emplace_back(serial ? serial : "");
  }
  return serials;
}

// -d list: the radios found, one line each on standard output.
int list_radios() {
  int result = hackrf_init();
  if (result != HACKRF_SUCCESS) {
    std::fprintf(stderr, "hackrf_init() failed: %s (%d)\n", error_name(result), result);
    return 1;
  }
  hackrf_device_list_t* list = hackrf_device_list();
  const std::vector<std::string> serials = serials_of(list);
  std::vector<listed_radio> radios;
  for (size_t i = 0; i < serials.size(); ++i)
    radios.push_back({serials[i], hackrf_usb_board_id_name(list->usb_board_ids[i])});
  if (list) hackrf_device_list_free(list);
  hackrf_exit();
  if (radios.empty()) std::fputs("No HackRF found.\n", stderr);
  std::fputs(device_list_text(radios).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Opens the radio -d names, through the library's list (the first radio the
// library finds without -d); false, after its message, when none matches.
bool open_named_radio(const std::string& wanted, int& result) {
  if (wanted.empty()) {
    result = hackrf_open(&radio);
    return true;
  }
  hackrf_device_list_t* list = hackrf_device_list();
  const device_choice chosen = choose_device(wanted, serials_of(list));
  if (chosen.index >= 0) result = hackrf_device_list_open(list, chosen.index, &radio);
  if (list) hackrf_device_list_free(list);
  if (chosen.index < 0) std::fputs(chosen.message.c_str(), stderr);
  return chosen.index >= 0;
}

}  // namespace

void hop_to_next_channel(receiver& r) {
  receiver_settings& s = r.settings;
  const int32_t next = (s.channel_index + 1) % s.channel_count;
  plan_tuning(s, next, true);
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(hops_lock);
    lines = report_hop(hops, next == 0 ? first_channel : s.channels[next], milliseconds_now());
  }
  tell_hops(lines);
  // A next channel that is still quiet hops again at once. squelch_delay may be
  // INT32_MAX, where one more does not fit.
  r.channel.quiet_blocks = s.squelch_delay < INT32_MAX ? s.squelch_delay + 1 : INT32_MAX;
  std::this_thread::yield();
}

void stop_receiving() {
  hackrf_stop_rx(radio);
}

namespace {

// A standard descriptor the caller left closed would be taken by the next file
// opened: the output file would then get the console messages meant for
// standard output. /dev/null holds its place instead. Returns whether standard
// output was closed, which is still refused as the place for samples.
bool guard_standard_descriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    stdout_closed = stdout_closed || fd == STDOUT_FILENO;
    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return stdout_closed;
}

// The output first: a wrong path or a terminal costs no radio set-up. Null
// after its message when the samples cannot go there.
std::FILE* open_output(const std::string& name, bool stdout_closed) {
  if (name != "-") {
    std::FILE* sink = std::fopen(name.c_str(), "wb");
    if (!sink) std::fprintf(stderr, "Failed to open %s: %s\n", name.c_str(), std::strerror(errno));
    return sink;
  }
  if (stdout_closed) {
    std::fputs("Failed to write output: standard output is closed\n", stderr);
    return nullptr;
  }
  if (isatty(STDOUT_FILENO)) {
    std::fputs("Refusing to write samples to a terminal; give a file name or pipe the output.\n",
               stderr);
    return nullptr;
  }
  return stdout;
}

// Starts the library and opens the radio -d names, telling what it found on
// the console; false after the message when that fails.
bool open_radio(radio_settings& settings, std::FILE* console) {
  int result = hackrf_init();
  if (result != HACKRF_SUCCESS) {
    std::fprintf(console, "hackrf_init() failed: %s (%d)\n", error_name(result), result);
    return false;
  }
  if (!open_named_radio(settings.device, result)) return false;
  if (result != HACKRF_SUCCESS) {
    std::fprintf(console, "hackrf_open() failed: %s (%d)\n", error_name(result), result);
    return false;
  }
  std::fputs("Found HackRF board.\n", console);
  // Standard output may be a pipe, where it is fully buffered: the line must not
  // trail behind the report that follows on standard error.
  std::fflush(console);
  result = hackrf_board_id_read(radio, &settings.board_id);
  if (result != HACKRF_SUCCESS) {
    std::fprintf(stderr, "hackrf_board_id_read() failed: %s (%d)\n", error_name(result), result);
    return false;
  }
  result = hackrf_version_string_read(radio, settings.version, 255);
  if (result != HACKRF_SUCCESS) {
    std::fprintf(stderr, "hackrf_version_string_read() failed: %s (%d)\n", error_name(result),
                 result);
    return false;
  }
  return true;
}

// The gains and the amplifier; a refused gain names the library's reason and
// the steps the radio takes. Returns the amplifier call's result, which the
// exit status of a cancelled run reports.
int set_gains(const radio_settings& settings) {
  int result = hackrf_set_vga_gain(radio, static_cast<uint32_t>(settings.vga_gain));
  if (result != HACKRF_SUCCESS)
    std::fprintf(stderr,
                 "WARNING: Failed to set tuner VGA gain to %d dB: %s (%d); the radio takes 0 to "
                 "62 dB in steps of 2.\n",
                 settings.vga_gain, error_name(result), result);
  else
    std::fprintf(stderr, "Tuner VGA gain set to %d dB.\n", settings.vga_gain);
  result = hackrf_set_lna_gain(radio, static_cast<uint32_t>(settings.lna_gain));
  if (result != HACKRF_SUCCESS)
    std::fprintf(stderr,
                 "WARNING: Failed to set tuner LNA gain to %d dB: %s (%d); the radio takes 0 to "
                 "40 dB in steps of 8.\n",
                 settings.lna_gain, error_name(result), result);
  else
    std::fprintf(stderr, "Tuner LNA gain set to %d dB.\n", settings.lna_gain);
  int amp_result = hackrf_set_amp_enable(radio, static_cast<uint8_t>(settings.amp_enable & 0xFF));
  if (amp_result != HACKRF_SUCCESS)
    std::fputs("WARNING: Failed to set tuner amp.\n", stderr);
  else
    std::fputs(settings.amp_enable ? "Tuner amp enabled.\n" : "Tuner amp disabled.\n", stderr);
  return amp_result;
}

// Sleeps until the interrupt or the pipeline ends the run; the radio stopping
// by itself is seen at the next check. Returns the last streaming state.
int wait_for_end(bool scanning) {
  int streaming = HACKRF_TRUE;
  while (!do_exit && (streaming = hackrf_is_streaming(radio)) == HACKRF_TRUE) {
    wait_for_exit(STREAM_CHECK_MS);
    if (scanning) {
      std::lock_guard<std::mutex> lock(hops_lock);
      tell_hops(report_rest(hops, milliseconds_now(), false));
    }
  }
  return streaming;
}

// The run's last line and its exit status: a failed write (told already), a
// cancel, or the radio that stopped streaming by itself.
int final_status(bool cancelled, int amp_result, int streaming) {
  if (write_failed) return 1;
  if (cancelled) {
    std::fputs("\nUser cancel, exiting...\n", stderr);
    // The amplifier call's outcome, not its code: a code such as -1000 would
    // otherwise reach the shell modulo 256.
    return amp_result == HACKRF_SUCCESS ? 0 : 1;
  }
  std::fprintf(stderr, "\nLibrary error %d, exiting...\n", streaming);
  return 1;
}

// Receives with the radio open and tuned until the run ends; returns the
// exit status.
int receive(receiver& r, int amp_result) {
  std::thread demodulation(demod_thread, &r);
  hackrf_start_rx(radio, on_samples, &r);
  const bool scanning = r.settings.channel_count > 1;
  const int streaming = wait_for_end(scanning);
  const bool cancelled = do_exit != 0;

  hackrf_stop_rx(radio);
  // The demodulation thread finishes the block it holds before the last line
  // is printed and before the sink is closed, so every written block is whole.
  do_exit = 1;
  release_demod_thread();
  demodulation.join();
  if (scanning) tell_hops(report_rest(hops, milliseconds_now(), true));
  return final_status(cancelled, amp_result, streaming);
}

}  // namespace

}  // namespace brisel

int main(int argc, char** argv) {
  using namespace brisel;

  const bool stdout_closed = guard_standard_descriptors();

  // Blocked before any thread exists, so every thread inherits the mask and
  // only the interrupt thread ever takes these signals.
  const sigset_t signals = ending_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader that goes away shows as a failed write, not as a silent death.
  signal(SIGPIPE, SIG_IGN);

  // The run's record lives on the heap: its block slot is 1 MB.
  auto run = std::make_unique<receiver>();
  receiver& r = *run;
  reset_receiver_state(r.settings);
  radio_settings settings;
  parse_result parsed = parse_command_line(r.settings, settings, argc, argv, stderr);
  if (parsed.status == parse_status::usage) print_usage();
  if (parsed.status == parse_status::answer) {
    std::fputs(parsed.message.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (parsed.status == parse_status::list_devices) return list_radios();
  if (parsed.status == parse_status::error) {
    std::fputs(parsed.message.c_str(), stderr);
    return 1;
  }
  const bool to_stdout = parsed.output_name == "-";
  // Standard output carries nothing but samples when they go there.
  std::FILE* console = to_stdout ? stderr : stdout;
  r.sink = open_output(parsed.output_name, stdout_closed);
  if (!r.sink) return 1;

  // From here on a signal ends the run, also during a bring-up that hangs.
  interrupt_thread interrupts(signals);

  if (!open_radio(settings, console)) return 1;
  reported_buffer_bytes = reported_buffer_bytes_for(r.settings.output_oversampling);
  std::fprintf(stderr, "HackRF %s with firmware %s initialized\n",
               hackrf_board_id_name(static_cast<hackrf_board_id>(settings.board_id)),
               settings.version);

  first_channel = r.settings.channels[0];
  prepare_tuning(r.settings, settings);
  plan_channel(r.settings, 0);  // the oversampling the channel is built for
  const setup_status setup = set_up_receiver(r);
  if (setup != setup_status::ok) {
    std::fputs(setup == setup_status::no_table
                   ? "Failed to allocate the arctangent table.\n"
                   : "Failed to build the broadcast receiver's filters.\n",
               stderr);
    std::exit(1);  // the interrupt thread and the radio end with the process
  }
  plan_tuning(r.settings, 0, false);
  const int amp_result = set_gains(settings);

  int status = receive(r, amp_result);
  if (to_stdout ? std::fflush(stdout) != 0 : std::fclose(r.sink) != 0) {
    if (!write_failed) std::perror("Failed to write output");
    status = 1;
  }
  hackrf_close(radio);
  hackrf_exit();
  return status;
}
