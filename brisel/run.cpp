// The main routine of brisel: the command line, the output, the radio's
// bring-up through the radio layer, the tuning plan and its hops, the ending
// signals, the wait while the pipeline runs, and the shutdown.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ending_signals.h"
#include "common/standard_descriptors.h"
#include "parallel_channels.h"
#include "parallel_run.h"
#include "pipeline.h"
#include "radio/hackrf_source.h"
#include "radio/hardware_limits.h"
#include "radio/iq_source.h"
#include "radio/network_source.h"
#include "receiver.h"
#include "settings.h"
#include "tuning.h"

namespace brisel {

namespace {

constexpr int STREAM_CHECK_MS = 100;  // the radio stopping is noticed this fast
// A slot full when the server ended goes out first, unless the
// demodulation thread stays away this long.
constexpr int SLOT_DRAIN_MS = 10000;

// The radio of a run and where the scanner is: hops are told by the
// demodulation thread, a scan that rests by the main routine's wait.
struct radio_run {
  std::unique_ptr<radio::iq_source> source;
  // Set when -d names a server (the same object as source).
  radio::network_source* server = nullptr;
  int32_t reported_buffer_bytes = 0;
  // The first channel as given: the wide-band preset moves the entry itself.
  uint32_t first_channel = 0;
  std::mutex hops_lock;
  hop_report hops;
};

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

void plan_tuning(radio_run& run, receiver_settings& s, int32_t index, bool hopping) {
  tuning_plan plan = plan_channel(s, index);
  // A server takes the rate first, then the centre, as every server of the
  // protocol expects them.
  bool rate_failed = false;
  if (run.server && !hopping) rate_failed = run.source->set_sample_rate(plan.capture_rate) < 0;
  int freq_result = run.source->set_frequency(plan.capture_frequency);
  // A hop keeps the capture rate, and a failed retune while scanning is not
  // reported: the scan goes on.
  if (hopping) return;
  std::fputs(tuning_report(s, plan, run.reported_buffer_bytes, freq_result < 0).c_str(), stderr);
  if (run.server ? rate_failed : run.source->set_sample_rate(plan.capture_rate) < 0)
    std::fputs("WARNING: Failed to set sample rate.\n", stderr);
}

void hop_to_next_channel(radio_run& run, receiver& r) {
  receiver_settings& s = r.settings;
  const int32_t next = (s.channel_index + 1) % s.channel_count;
  plan_tuning(run, s, next, true);
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(run.hops_lock);
    lines =
        report_hop(run.hops, next == 0 ? run.first_channel : s.channels[next], milliseconds_now());
  }
  tell_hops(lines);
  // A next channel that is still quiet hops again at once. squelch_delay may be
  // INT32_MAX, where one more does not fit.
  r.channel.quiet_blocks = s.squelch_delay < INT32_MAX ? s.squelch_delay + 1 : INT32_MAX;
  std::this_thread::yield();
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

// Connects to the server -d names and tells its header; false after the
// refusal ("Cannot connect to the server 127.0.0.1:1234: Connection
// refused.", ...).
bool open_server(radio_run& run, const radio_settings& settings) {
  auto server = std::make_unique<radio::network_source>();
  run.server = server.get();
  run.source = std::move(server);
  std::string refusal;
  if (run.source->open(settings.device, refusal) != radio::SUCCESS) {
    std::fputs(refusal.c_str(), stderr);
    return false;
  }
  std::fprintf(stderr, "Connected to %s (tuner type %u, %u gain steps).\n",
               run.server->server().c_str(), run.server->tuner_type(), run.server->gain_count());
  return true;
}

// Starts the library and opens the radio -d names, telling what it found on
// the console; false after the message when that fails.
bool open_radio(radio_run& run, radio_settings& settings, std::FILE* console) {
  if (radio::names_server(settings.device)) return open_server(run, settings);
  run.source = std::make_unique<radio::hackrf_source>();
  radio::iq_source& source = *run.source;
  int result = source.start_library();
  if (result != radio::SUCCESS) {
    std::fprintf(console, "hackrf_init() failed: %s (%d)\n", radio::error_name(result), result);
    return false;
  }
  std::string refusal;
  result = source.open(settings.device, refusal);
  if (result == radio::NO_MATCH) {
    std::fputs(refusal.c_str(), stderr);
    return false;
  }
  if (result != radio::SUCCESS) {
    std::fprintf(console, "hackrf_open() failed: %s (%d)\n", radio::error_name(result), result);
    return false;
  }
  std::fputs("Found HackRF board.\n", console);
  // Standard output may be a pipe, where it is fully buffered: the line must not
  // trail behind the report that follows on standard error.
  std::fflush(console);
  result = source.read_board_id(settings.board_id);
  if (result != radio::SUCCESS) {
    std::fprintf(stderr, "hackrf_board_id_read() failed: %s (%d)\n", radio::error_name(result),
                 result);
    return false;
  }
  std::string version;
  result = source.read_firmware(version);
  if (result != radio::SUCCESS) {
    std::fprintf(stderr, "hackrf_version_string_read() failed: %s (%d)\n",
                 radio::error_name(result), result);
    return false;
  }
  std::snprintf(settings.version, sizeof settings.version, "%s", version.c_str());
  std::fprintf(stderr, "HackRF %s with firmware %s initialized\n",
               source.board_name(settings.board_id), settings.version);
  return true;
}

// The gains and the amplifier; a refused gain names the library's reason and
// the steps the radio takes. Returns the amplifier call's result, which the
// exit status of a cancelled run reports.
int set_gains(radio::iq_source& source, const radio_settings& settings, bool server) {
  // A server may read the HackRF's gain codes as something else: it gets them
  // only when the user asked for a gain.
  if (server && !settings.vga_given && !settings.lna_given && !settings.amp_given)
    return radio::SUCCESS;
  int result = source.set_vga_gain(static_cast<uint32_t>(settings.vga_gain));
  if (result != radio::SUCCESS)
    std::fprintf(stderr,
                 "WARNING: Failed to set tuner VGA gain to %d dB: %s (%d); the radio takes 0 to "
                 "%u dB in steps of %u.\n",
                 settings.vga_gain, radio::error_name(result), result, radio::VGA_GAIN_MAX,
                 radio::VGA_GAIN_STEP);
  else
    std::fprintf(stderr, "Tuner VGA gain set to %d dB.\n", settings.vga_gain);
  result = source.set_lna_gain(static_cast<uint32_t>(settings.lna_gain));
  if (result != radio::SUCCESS)
    std::fprintf(stderr,
                 "WARNING: Failed to set tuner LNA gain to %d dB: %s (%d); the radio takes 0 to "
                 "%u dB in steps of %u.\n",
                 settings.lna_gain, radio::error_name(result), result, radio::LNA_GAIN_MAX,
                 radio::LNA_GAIN_STEP);
  else
    std::fprintf(stderr, "Tuner LNA gain set to %d dB.\n", settings.lna_gain);
  const int amp_result = source.set_amp_enable(static_cast<uint8_t>(settings.amp_enable & 0xFF));
  if (amp_result != radio::SUCCESS)
    std::fputs("WARNING: Failed to set tuner amp.\n", stderr);
  else
    std::fputs(settings.amp_enable ? "Tuner amp enabled.\n" : "Tuner amp disabled.\n", stderr);
  return amp_result;
}

// Sleeps until a signal or the pipeline ends the run; the radio stopping by
// itself is seen at the next check. Returns the last streaming state.
int wait_for_end(radio_run& run, bool scanning) {
  int streaming = radio::STREAMING;
  while (!do_exit && (streaming = run.source->is_streaming()) == radio::STREAMING) {
    wait_for_exit(STREAM_CHECK_MS);
    if (scanning) {
      std::lock_guard<std::mutex> lock(run.hops_lock);
      tell_hops(report_rest(run.hops, milliseconds_now(), false));
    }
  }
  return streaming;
}

// The run's last line and its exit status: a failed write (told already), a
// cancel, or the radio that stopped streaming by itself (the code's line, then
// what the library calls it).
int final_status(const radio_run& run, bool cancelled, int amp_result, int streaming) {
  if (write_failed) return 1;
  if (run.server && !cancelled && streaming != radio::STREAM_STOPPED) {
    // The server ended the stream (closed, reset, or silent for 5 s).
    std::fputs(run.server->last_error().c_str(), stderr);
    return 1;
  }
  if (cancelled) {
    std::fputs("\nUser cancel, exiting...\n", stderr);
    // The amplifier call's outcome, not its code: a code such as -1000 would
    // otherwise reach the shell modulo 256.
    return amp_result == radio::SUCCESS ? 0 : 1;
  }
  std::fprintf(stderr, "\nLibrary error %d, exiting...\n", streaming);
  std::fprintf(stderr, "The radio library calls it: %s.\n", radio::error_name(streaming));
  return 1;
}

// Receives with the radio open and tuned until the run ends; returns the exit
// status.
int receive(radio_run& run, receiver& r, int amp_result) {
  std::thread demodulation(demod_thread, &r);
  run.source->start([&r](const radio::iq_block& block) { return on_block(r, block); });
  const bool scanning = r.settings.channel_count > 1;
  const int streaming = wait_for_end(run, scanning);
  const bool cancelled = do_exit != 0;

  run.source->stop();
  if (run.server && !cancelled) wait_for_slot_taken(SLOT_DRAIN_MS);
  // The demodulation thread finishes the block it holds before the last line
  // is printed and before the sink is closed, so every written block is whole.
  do_exit = 1;
  release_demod_thread();
  demodulation.join();
  if (scanning) tell_hops(report_rest(run.hops, milliseconds_now(), true));
  return final_status(run, cancelled, amp_result, streaming);
}

// The first ending signal asks the run to end; further ones change nothing
// until the shutdown hangs, when the signal thread ends the process. The main
// routine stops the stream as soon as it wakes.
void on_ending_signal(common::unfinished_work& work, bool& caught) {
  if (caught) return;
  caught = true;
  work.shutdown_began();
  std::fputs("Signal caught, exiting!\n", stderr);
  do_exit = 1;
  wake_main();
}

// Closes the output: standard output is flushed, a file closed; a failure is
// told unless a failed write was told already.
bool close_output(std::FILE* sink, bool to_stdout) {
  if (to_stdout ? std::fflush(stdout) == 0 : std::fclose(sink) == 0) return true;
  if (!write_failed) std::perror("Failed to write output");
  return false;
}

// -P: the capture plan first (a list no capture holds is refused before the
// output or the radio is touched), then the outputs, the channels, the radio
// and the run.
int run_all_at_once(receiver& r, radio_settings& settings, const parse_result& parsed,
                    bool stdout_closed) {
  receiver_settings& s = r.settings;
  auto p_owner = std::make_unique<parallel_run>();
  parallel_run& p = *p_owner;
  // The chain of each channel is the single channel's from its decimator on,
  // with the wide-band preset's channel offset left out: every channel is cut
  // where it is named.
  if (s.deemphasis) s.deemphasis_divisor = deemphasis_divisor_for(s);
  p.plan = plan_parallel_capture(s);
  if (!p.plan.accepted) {
    std::fputs(p.plan.refusal.c_str(), stderr);
    return 1;
  }
  if (!set_up_parallel(p, s)) return 1;
  const bool to_stdout = !parsed.per_channel_files && parsed.output_name == "-";
  std::FILE* console = to_stdout ? stderr : stdout;
  if (parsed.per_channel_files) {
    if (!open_channel_files(p, parsed.pattern)) return 1;
  } else {
    p.mixed = open_output(parsed.output_name, stdout_closed);
    if (!p.mixed) return 1;
  }

  common::unfinished_work work;
  bool caught = false;
  common::ending_signals signals(work, [&work, &caught](int) { on_ending_signal(work, caught); });

  auto run_owner = std::make_unique<radio_run>();
  radio_run& run = *run_owner;
  if (!open_radio(run, settings, console)) return 1;
  p.gather = run.server != nullptr;
  // A server takes the rate first, then the centre.
  const int rate_result = run.source->set_sample_rate(p.plan.capture_rate);
  const int freq_result = run.source->set_frequency(static_cast<uint64_t>(p.plan.centre_hz));
  std::fputs(capture_report(p.plan).c_str(), stderr);
  if (freq_result < 0) std::fputs("WARNING: Failed to set center freq.\n", stderr);
  if (rate_result < 0) std::fputs("WARNING: Failed to set sample rate.\n", stderr);
  const int amp_result = set_gains(*run.source, settings, run.server != nullptr);

  const parallel_result result = receive_parallel(*run.source, p, [&run] { run.source->stop(); });
  int status = final_status(run, result.cancelled, amp_result, result.streaming);
  if (parsed.per_channel_files) {
    if (!close_channel_files(p)) status = 1;
  } else if (!close_output(p.mixed, to_stdout)) {
    status = 1;
  }
  run.source->close();
  run.source->end_library();
  return status;
}

}  // namespace

}  // namespace brisel

int main(int argc, char** argv) {
  using namespace brisel;

  const bool stdout_closed = common::hold_closed_standard_descriptors().output;
  // Before any thread exists, so every thread inherits the mask and only the
  // signal thread ever takes these signals.
  common::block_ending_signals();
  // A reader that goes away shows as a failed write, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  // The run's records live on the heap: the block slot is 1 MB.
  auto r_owner = std::make_unique<receiver>();
  receiver& r = *r_owner;
  reset_receiver_state(r.settings);
  radio_settings settings;
  parse_result parsed = parse_command_line(r.settings, settings, argc, argv, stderr);
  if (parsed.status == parse_status::usage) print_usage();
  if (parsed.status == parse_status::answer) {
    std::fputs(parsed.message.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (parsed.status == parse_status::list_devices)
    return radio::print_hackrf_listing(stdout, stderr);
  if (parsed.status == parse_status::error) {
    std::fputs(parsed.message.c_str(), stderr);
    return 1;
  }
  if (parsed.parallel) return run_all_at_once(r, settings, parsed, stdout_closed);
  const bool to_stdout = parsed.output_name == "-";
  // Standard output carries nothing but samples when they go there.
  std::FILE* console = to_stdout ? stderr : stdout;
  r.sink = open_output(parsed.output_name, stdout_closed);
  if (!r.sink) return 1;

  // From here on a signal ends the run, also during a bring-up that hangs.
  common::unfinished_work work;
  bool caught = false;
  common::ending_signals signals(work, [&work, &caught](int) { on_ending_signal(work, caught); });

  auto run_owner = std::make_unique<radio_run>();
  radio_run& run = *run_owner;
  if (!open_radio(run, settings, console)) return 1;
  r.gather = run.server != nullptr;
  r.settle_ms =
      settings.settle_ms >= 0 ? settings.settle_ms : (run.server ? DEFAULT_SERVER_SETTLE_MS : 0);
  run.reported_buffer_bytes = reported_buffer_bytes_for(r.settings.output_oversampling);

  run.first_channel = r.settings.channels[0];
  prepare_tuning(r.settings, settings);
  plan_channel(r.settings, 0);  // the oversampling the channel is built for
  const setup_status setup = set_up_receiver(r);
  if (setup != setup_status::ok) {
    std::fputs(setup == setup_status::no_table
                   ? "Failed to allocate the arctangent table.\n"
                   : "Failed to build the broadcast receiver's filters.\n",
               stderr);
    std::exit(1);  // the signal thread and the radio end with the process
  }
  r.hop_to_next_channel = [&run, &r] { hop_to_next_channel(run, r); };
  r.stop_receiving = [&run] { run.source->stop(); };
  plan_tuning(run, r.settings, 0, false);
  const int amp_result = set_gains(*run.source, settings, run.server != nullptr);

  int status = receive(run, r, amp_result);
  if (!close_output(r.sink, to_stdout)) status = 1;
  run.source->close();
  run.source->end_library();
  return status;
}
