/*
 * Runs programs as child processes for the tests, reads back what they wrote, and measures audio
 * samples. run is the whole cycle in one call: it makes a temp_dir, starts a process with its
 * output sent to files, polls through wait_until until exit or timeout, and collects the results.
 * A process learns of its child's end only in reap, which the waiting, querying and destroying
 * methods all go through. The audio functions keep no state; dominant_frequency and sinad_db share
 * one spectrum routine, while tone_amplitude and rms work on the samples directly.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testsupport {

std::string brisel_path() {
  return BRISEL_PATH;
}
std::string quenna_path() {
  return QUENNA_PATH;
}
std::string vradio_path() {
  return VRADIO_PATH;
}
std::string vradio_scene_path() {
  return VRADIO_SCENE_PATH;
}
std::string source_dir() {
  return SOURCE_DIR;
}
std::string captures_dir() {
  return std::string(SOURCE_DIR) + "/../shared/rtl433";
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brisel-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so pattern holds the real name afterwards. path
  // is set only once the directory exists.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw; a failed removal
  // is ignored.
  std::filesystem::remove_all(path, ignored);
}

env_list radio_env(const env_list& extra) {
  env_list env;
  env.emplace_back("LD_PRELOAD", vradio_path());
  // Under ASan the sanitizer runtime must come first among the loaded
  // libraries; the preloaded radio would come before it, so the check is
  // switched off. Harmless in other builds.
  env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  for (const auto& kv : extra) env.push_back(kv);
  return env;
}

namespace {

// The child's environment: ours, with the given settings added or replaced.
std::vector<std::string> child_environment(const env_list& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An entry without '=' counts as a name in full, since find then returns npos.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

}  // namespace

process::process(const std::vector<std::string>& argv, const env_list& env,
                 const std::string& out_path, const std::string& err_path)
    : out_path_(out_path), err_path_(err_path) {
  // The argument and environment arrays are built before fork: in a child of a multithreaded
  // parent only async-signal-safe calls are allowed, and allocating memory is not one. The
  // pointers borrow from argv and envs, which must stay unchanged until execve.
  std::vector<std::string> envs = child_environment(env);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice. 126 means the redirection failed, 127 that the program
    // could not be started.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A test runner may have blocked or ignored signals; the program starts clean.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive execve, so both have to be reset here. With
    // SIGINT still ignored, interrupt would have no effect on a program that sets no handler.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // execve does not search PATH, so argv[0] must be a usable path. It returns only on failure.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
}

process::~process() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    // The blocking wait collects the killed child, so no zombie outlives the object.
    reap(true);
  }
}

void process::interrupt() {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // after ended_ is set.
  if (!ended_) ::kill(pid_, SIGINT);
}

void process::kill() {
  if (!ended_) ::kill(pid_, SIGKILL);
}

// Collects the exit status at most once and remembers that in ended_, because a second waitpid on
// the same pid would fail. Without block it returns false at once while the child runs. A normal
// exit sets exit_code_, death by a signal sets term_signal_.
bool process::reap(bool block) {
  if (ended_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  ended_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return true;
}

bool process::wait_for(std::chrono::milliseconds timeout) {
  // A timeout leaves the child running; ending it is up to the caller.
  return wait_until([this] { return reap(false); }, timeout);
}

bool process::running() {
  // Asking also reaps a child that has ended, so the exit status is recorded from then on.
  return !reap(false);
}

std::string process::out() const {
  // Reads the file anew at each call, so it also works while the program runs and shows what has
  // been written so far.
  return read_file(out_path_);
}
std::string process::err() const {
  return read_file(err_path_);
}

run_result run(const std::vector<std::string>& argv, const env_list& env,
               std::chrono::milliseconds timeout, const std::string& out_path) {
  temp_dir dir;
  // Output sent to the caller's out_path outlives this call; the default file disappears with dir,
  // which is why its contents are copied into the result.
  std::string out = out_path.empty() ? dir.file("stdout") : out_path;
  run_result result;
  {
    process p(argv, env, out, dir.file("stderr"));
    if (!p.wait_for(timeout)) {
      result.timed_out = true;
      p.kill();
      // SIGKILL takes effect asynchronously, so the child is given time to end before its status
      // is read.
      p.wait_for(std::chrono::seconds(10));
    }
    result.exit_code = p.exit_code();
    result.term_signal = p.term_signal();
  }
  result.out = read_file(out);
  result.err = read_file(dir.file("stderr"));
  return result;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // A final newline adds no empty line, and a last line without one is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<int16_t> read_s16(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  // Samples are taken in the host's byte order. The size is that of samples, so a trailing odd
  // byte is left out.
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::vector<int8_t> read_s8(const std::string& path) {
  std::string bytes = read_file(path);
  return std::vector<int8_t>(bytes.begin(), bytes.end());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and success on the last try still counts.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> calls_named(const std::vector<std::string>& log, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& line : log)
    if (line.rfind(name + "(", 0) == 0) out.push_back(line);
  return out;
}

std::vector<std::string> radio_calls(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& line : log) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("hackrf_is_streaming(", 0) == 0 || line.rfind("hackrf_error_name(", 0) == 0 ||
        line.rfind("hackrf_board_id_name(", 0) == 0)
      continue;
    out.push_back(line);
  }
  return out;
}

int free_port() {
  // Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The
  // socket never listens or connects, so closing it leaves the port free for the program under
  // test to bind.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// --- measuring audio -----------------------------------------------------

std::vector<double> to_double(const std::vector<int16_t>& samples) {
  return std::vector<double>(samples.begin(), samples.end());
}

namespace {

constexpr double PI = 3.14159265358979323846;

// Hann-windowed power spectrum of the first power-of-two samples, bins 0..n/2.
std::vector<double> power_spectrum(const std::vector<double>& x, size_t* n_out) {
  // n is the largest power of two that fits: of 1000 samples the first 512 are used and the rest
  // ignored.
  size_t n = 1;
  while (n * 2 <= x.size()) n *= 2;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    double w = 0.5 - 0.5 * std::cos(2 * PI * static_cast<double>(i) / static_cast<double>(n));
    a[i] = x[i] * w;
  }
  // Iterative radix-2 FFT.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    double ang = -2 * PI / static_cast<double>(len);
    std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  // For real input the upper half of the spectrum mirrors the lower, so bins 0..n/2 hold
  // everything.
  std::vector<double> p(n / 2 + 1);
  for (size_t i = 0; i <= n / 2; ++i) p[i] = std::norm(a[i]);
  *n_out = n;
  return p;
}

}  // namespace

double dominant_frequency(const std::vector<double>& x, double rate) {
  if (x.size() < 16) return 0;
  size_t n = 0;
  std::vector<double> p = power_spectrum(x, &n);
  size_t best = 2;  // skip DC and its window leakage
  // The last bin is left out so that the peak has a neighbour on both sides for the interpolation.
  for (size_t i = 2; i + 1 < p.size(); ++i)
    if (p[i] > p[best]) best = i;
  // Parabolic interpolation on the log power around the peak.
  double a = std::log(p[best - 1] + 1e-30), b = std::log(p[best] + 1e-30),
         c = std::log(p[best + 1] + 1e-30);
  double denom = a - 2 * b + c;
  // The shift leans towards the stronger neighbour: a = 1, b = 3, c = 2 give denom = -3 and a
  // shift of 1/6 bin upwards. The 1e-30 above keeps the logarithm finite for empty bins; in
  // silence all three are equal and the shift is 0.
  double shift = denom != 0 ? 0.5 * (a - c) / denom : 0;
  return (static_cast<double>(best) + shift) * rate / static_cast<double>(n);
}

double tone_amplitude(const std::vector<double>& x, double rate, double freq) {
  if (x.empty()) return 0;
  double n = static_cast<double>(x.size());
  std::complex<double> acc = 0;
  double wsum = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double t = static_cast<double>(i);
    double w = 0.5 - 0.5 * std::cos(2 * PI * t / n);
    acc += x[i] * w * std::polar(1.0, -2 * PI * freq * t / rate);
    wsum += w;
  }
  // A real tone of amplitude A is two complex exponentials of A/2, at freq and -freq, and the sum
  // picks up one of them; hence the 2. At freq 0 the two coincide, so a constant reads as double
  // its value.
  return 2 * std::abs(acc) / wsum;
}

double sinad_db(const std::vector<double>& x, double rate, double tone_hz) {
  size_t n = 0;
  std::vector<double> p = power_spectrum(x, &n);
  double bin_hz = rate / static_cast<double>(n);
  auto tone_bin = static_cast<long>(std::lround(tone_hz / bin_hz));
  double total = 0, tone = 0;
  for (size_t i = 3; i < p.size(); ++i) {  // DC and its leakage left out
    total += p[i];
    // The window and an off-bin frequency spread the tone, so three bins on each side count as
    // tone. At 48000 Hz with n = 32768 a bin is about 1.465 Hz wide; 1000 Hz falls at 682.7, so
    // bins 680 to 686 are taken.
    if (std::labs(static_cast<long>(i) - tone_bin) <= 3) tone += p[i];
  }
  double rest = total - tone;
  // Stands in for an infinite ratio when nothing is left beside the tone; an all-zero input ends
  // here too.
  if (rest <= 0) return 200;
  return 10 * std::log10(total / rest);
}

double rms(const std::vector<double>& x) {
  if (x.empty()) return 0;
  double s = 0;
  // The mean is not removed, so a DC offset adds to the result.
  for (double v : x) s += v * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself contain spaces or ')', so
  // counting starts after the last ')'. Skipping two characters lands on field 3, where i begins.
  // A process that no longer exists gives empty text and thus 0.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(text.substr(name_end + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Both times are in clock ticks, user plus system, and are divided by the ticks per second.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace testsupport
