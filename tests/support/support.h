// Helpers for the end-to-end tests: run the real programs with the virtual
// radio preloaded, capture what they print, and measure the audio they write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Paths of the built programs and of the virtual radio.
std::string brisel_path();
std::string quenna_path();
std::string vradio_path();        // the preloadable libvradio.so
std::string vradio_scene_path();  // the scene-to-capture-file tool
std::string captures_dir();       // the real radio captures (*.cu8)
std::string source_dir();         // the project's top folder

using env_list = std::vector<std::pair<std::string, std::string>>;

// A fresh folder that is removed with everything in it when the object goes.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// The environment that loads the virtual radio into a program, plus extra
// settings (VRADIO_SOURCE=..., VRADIO_LOG=... and so on).
env_list radio_env(const env_list& extra);

// A running child process. Standard input is /dev/null; standard output and
// standard error go to the named files.
class process {
 public:
  process(const std::vector<std::string>& argv, const env_list& env, const std::string& out_path,
          const std::string& err_path);
  ~process();  // kills the child if it still runs
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  void interrupt();  // SIGINT, as Ctrl+C on the console
  void kill();       // SIGKILL
  // Waits up to the timeout; returns true once the child has ended.
  bool wait_for(std::chrono::milliseconds timeout);
  bool running();
  int exit_code() const { return exit_code_; }      // -1 unless it exited
  int term_signal() const { return term_signal_; }  // 0 unless a signal ended it
  pid_t pid() const { return pid_; }
  std::string out() const;  // what it has written so far
  std::string err() const;

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int term_signal_ = 0;
  bool ended_ = false;
  std::string out_path_, err_path_;
};

struct run_result {
  int exit_code = -1;   // -1 unless the program exited by itself
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program to its end (killing it after the timeout) and returns what it
// printed. out_path, when given, keeps standard output in that file.
run_result run(const std::vector<std::string>& argv, const env_list& env,
               std::chrono::milliseconds timeout = std::chrono::seconds(60),
               const std::string& out_path = "");

std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::vector<int16_t> read_s16(const std::string& path);
std::vector<int8_t> read_s8(const std::string& path);

// Polls the condition every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Lines of a virtual-radio call log that start with the given function name.
std::vector<std::string> calls_named(const std::vector<std::string>& log, const std::string& name);
// The call log without the '#' event lines and without the queries that a
// program may repeat (hackrf_is_streaming, hackrf_error_name, hackrf_board_id_name).
std::vector<std::string> radio_calls(const std::vector<std::string>& log);

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();
// utime + stime of a running process (read from /proc), in seconds.
double process_cpu_seconds(pid_t pid);

// --- measuring audio -----------------------------------------------------
std::vector<double> to_double(const std::vector<int16_t>& samples);
// Frequency of the strongest component (DC excluded), refined between bins.
double dominant_frequency(const std::vector<double>& x, double rate);
// Amplitude of the component at freq (Goertzel over the whole input, Hann window).
double tone_amplitude(const std::vector<double>& x, double rate, double freq);
// Signal to noise-and-distortion of a tone: everything versus everything but
// the tone (its bins and a few neighbours removed), DC excluded. In dB.
double sinad_db(const std::vector<double>& x, double rate, double tone_hz);
// Root mean square.
double rms(const std::vector<double>& x);

}  // namespace testsupport
