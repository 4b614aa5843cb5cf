// vradio-scene: the capture file it writes holds the bytes the virtual radio
// delivers for the same scene, frequency and rate.

#include <gtest/gtest.h>
#include <hackrf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vradio_hooks.h"

namespace {

// A path that cannot be opened gives an empty string, so a missing output file shows up as a
// failed size or content check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct result {
  int status = -1;
  std::string err;
};

// Runs vradio-scene with the arguments; its standard error is kept.
result run_tool(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {VRADIO_SCENE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers are taken once argv is complete, because a later insert could move its strings.
  // execv needs the closing null pointer to find the end of the list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string err_path = dir + "/stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, which skips the exit handlers and buffered output copied
    // from the test process. 126 means standard error could not be redirected and 127 that the
    // tool could not be started, so neither passes for the tool's own 0 or 1.
    FILE* err = std::freopen(err_path.c_str(), "w", stderr);
    if (err == nullptr) _exit(126);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The error file is read after the wait, when the child has finished writing it. A child ended
  // by a signal has no exit status and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path)};
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vradio-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

struct collected {
  std::mutex lock;
  std::string bytes;
};

// Receive callback: rx_ctx is the collected object given to hackrf_start_rx. The lock is shared
// with the test's polling loop, and returning 0 keeps the stream going.
int keep(hackrf_transfer* t) {
  auto* c = static_cast<collected*>(t->rx_ctx);
  std::lock_guard<std::mutex> g(c->lock);
  c->bytes.append(reinterpret_cast<char*>(t->buffer), size_t(t->valid_length));
  return 0;
}

TEST_F(Tool, WritesWhatTheRadioDelivers) {
  // A scene rendered as it goes, and a periodic band of stations with noise.
  for (const std::string scene :
       {"fm:freq=145.5M,tone=1k+1.7k,dev=3k;am:freq=145.3M;noise:level=0.05",
        "periodic;fm:freq=145.5M,tone=1k+1.7k,dev=3k,level=0.2;am:freq=145.3M,level=0.2;"
        "carrier:freq=145.35M,level=0.1;am:freq=145.475M,tone=400,level=0.2;noise:level=0.05"}) {
    SCOPED_TRACE(scene);
    // 0.3 s at 250 kHz: 75000 samples, 150000 bytes.
    result r = run_tool({"--scene", scene, "--freq", "145.4M", "--rate", "250k", "--seconds", "0.3",
                         dir + "/out.cs8"},
                        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = read_file(dir + "/out.cs8");
    ASSERT_EQ(file.size(), 150000u);

    setenv("VRADIO_SOURCE", ("scene:" + scene).c_str(), 1);
    setenv("VRADIO_SPEED", "max", 1);
    setenv("VRADIO_BLOCK_BYTES", "30000", 1);  // other blocks than the tool's: no matter
    // The variables are set before this call and the device is opened after it. Rate and frequency
    // below are the tool's 250k and 145.4M in plain hertz; the two outputs are comparable only
    // while they agree.
    vradio_reload_settings();
    hackrf_init();
    hackrf_device* d = nullptr;
    ASSERT_EQ(hackrf_open(&d), 0);
    hackrf_set_sample_rate(d, 250000);
    hackrf_set_freq(d, 145400000);
    collected c;
    ASSERT_EQ(hackrf_start_rx(d, keep, &c), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The lock is held just for the size check, so the callback can append during the sleep. The
    // deadline turns a stalled stream into a failure instead of a hang.
    for (;;) {
      {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.bytes.size() >= file.size()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hackrf_close(d);
    hackrf_exit();
    // The stream does not stop at the file's length, so only the first 150000 bytes are compared.
    // They are read without the lock, after the device has been closed.
    EXPECT_TRUE(c.bytes.compare(0, file.size(), file) == 0);
  }
}

// 0.01 s at 8000 S/s is 80 samples, or 160 bytes. The 1.75 MHz filter has its corner at 875 kHz,
// so a carrier 5 MHz off is 5.71 corners out, about -75.7 dB. That is under the -60 dB floor,
// where filter_gain returns 0.
TEST_F(Tool, UnsignedFormatIsOffsetBy128) {
  const std::vector<std::string> common = {
      "--scene", "carrier:freq=5M,level=0.9", "--freq", "0", "--rate", "8000", "--seconds", "0.01"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // input: the carrier sits beyond the baseband filter's reach, so silence:
  // 0 signed, 128 unsigned
  ASSERT_EQ(run_tool(with({dir + "/a.cs8"}), dir).status, 0);
  ASSERT_EQ(run_tool(with({dir + "/a.cu8"}), dir).status, 0);  // u8 from the name
  ASSERT_EQ(run_tool(with({"--format", "u8", dir + "/b.raw"}), dir).status, 0);
  EXPECT_EQ(read_file(dir + "/a.cs8"), std::string(160, '\0'));
  EXPECT_EQ(read_file(dir + "/a.cu8"), std::string(160, char(0x80)));
  EXPECT_EQ(read_file(dir + "/b.raw"), std::string(160, char(0x80)));
}

// 1 MHz is exactly 125 turns per sample at 8000 S/s, so the phase never moves from 0 and the
// samples are all alike. The ideal band ends at 4000 Hz, far short of the carrier. 0.001 s gives 8
// samples, 16 bytes.
TEST_F(Tool, TheBandIsTheDevicesUnlessIdeal) {
  // A carrier 1 MHz off at 8000 S/s: the 1.75 MHz filter passes it at -6.8 dB
  // and the ADC folds it onto 0 Hz; an ideal band drops it.
  const std::vector<std::string> common = {
      "--scene", "carrier:freq=1M,level=0.9", "--freq", "0", "--rate", "8000", "--seconds",
      "0.001"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  ASSERT_EQ(run_tool(with({dir + "/device.cs8"}), dir).status, 0);
  ASSERT_EQ(run_tool(with({"--ideal-band", dir + "/ideal.cs8"}), dir).status, 0);
  // 0.9 x 127 x 10^(-6.81/20) = 52 on I, 0 on Q, every sample.
  std::string folded;
  for (int i = 0; i < 8; ++i) folded += std::string("\x34\0", 2);
  EXPECT_EQ(read_file(dir + "/device.cs8"), folded);
  EXPECT_EQ(read_file(dir + "/ideal.cs8"), std::string(16, '\0'));
}

TEST_F(Tool, BadArgumentsExitWithStatus1AndSayWhy) {
  struct row {
    std::vector<std::string> args;  // input:
    const char* says;               // verify: on standard error
  };
  const std::string out = dir + "/x.cs8";
  // Apart from the rows that leave arguments out, each spoils one value and keeps the others
  // usable, so the message can be tied to that value. In the "too long" row, 1G times 1e10 s asks
  // for 1e19 samples.
  const row rows[] = {
      {{}, "are all needed"},
      {{"--scene", "carrier:freq=1M", "--freq", "1M", "--rate", "1M", "--seconds", "1"},
       "are all needed"},
      {{"--scene", "carrier:freq=1M", "--freq", "1X", "--rate", "1M", "--seconds", "1", out},
       "--freq 1X"},
      {{"--scene", "carrier:freq=1M", "--freq", "1M", "--rate", "0", "--seconds", "1", out},
       "--rate 0"},
      {{"--scene", "carrier:freq=1M", "--freq", "1M", "--rate", "2000G", "--seconds", "1", out},
       "--rate 2000G"},
      {{"--scene", "carrier:freq=1M", "--freq", "1M", "--rate", "1G", "--seconds", "1e10", out},
       "--seconds 1e10: too long"},
      {{"--scene", "carrier:freq=1M", "--freq", "7250M", "--rate", "1M", "--seconds", "1", out},
       "--freq 7250M"},
      {{"--scene", "carrier", "--freq", "1M", "--rate", "1M", "--seconds", "1", out},
       "carrier needs freq="},
      {{"--scene", "carrier:freq=1M", "--freq", "1M", "--rate", "1M", "--seconds", "1", "--format",
        "cu8", out},
       "--format takes s8 or u8"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--scene"}, "--scene needs a value"},
  };
  for (const auto& r : rows) {
    result got = run_tool(r.args, dir);
    // EXPECT lets the remaining rows run after a mismatch. Status 1 also shows that the tool
    // itself refused, since run_tool reports a failed start as 126 or 127.
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("usage: vradio-scene"), std::string::npos) << got.err;
  }
}

}  // namespace
