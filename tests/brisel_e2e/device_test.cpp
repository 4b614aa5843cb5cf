// Choosing one of several radios with -d, and listing them, on a virtual radio
// with three HackRFs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;
using testsupport::env_list;

namespace {

const std::string SERIALS =
    "0000000000000000088869dc2d8c1c1f,00000000000000000000000000001e5f,"
    "000000000000000000000000deadbe5f";

TEST(BriselDevice, ListsTheRadiosFound) {
  brisel_test_dir t;
  auto r = t.run({"-d", "list"}, {{"VRADIO_SERIALS", SERIALS}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "0 0000000000000000088869dc2d8c1c1f HackRF One\n"
            "1 00000000000000000000000000001e5f HackRF One\n"
            "2 000000000000000000000000deadbe5f HackRF One\n");
  EXPECT_EQ(r.err, "");
  // No radio is opened for a listing.
  for (const auto& call : t.calls()) EXPECT_EQ(call.find("open"), std::string::npos) << call;

  brisel_test_dir none;
  r = none.run({"-d", "list"}, {{"VRADIO_NO_DEVICE", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No HackRF found.\n");
}

// The radio opened is the one named, by index or by the end of its serial.
TEST(BriselDevice, OpensTheRadioNamed) {
  struct row {
    std::string wanted;  // input:
    std::string opened;  // verify: the call that opened it
  };
  const row rows[] = {
      {"0", "hackrf_device_list_open(0) = 0 0000000000000000088869dc2d8c1c1f"},
      {"2", "hackrf_device_list_open(2) = 0 000000000000000000000000deadbe5f"},
      {"1E5F", "hackrf_device_list_open(1) = 0 00000000000000000000000000001e5f"},
      {"000000000000000000000000deadbe5f",
       "hackrf_device_list_open(2) = 0 000000000000000000000000deadbe5f"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    auto result = t.run({"-d", r.wanted, "-f", "100M", t.out},
                        {{"VRADIO_SERIALS", SERIALS}, {"VRADIO_STOP_AFTER", "2"}});
    EXPECT_EQ(result.exit_code, 1) << r.wanted;  // the stream stopped by itself
    EXPECT_NE(result.err.find("Library error"), std::string::npos) << r.wanted << result.err;
    const std::vector<std::string> calls = t.calls();
    ASSERT_GE(calls.size(), 3u) << r.wanted;
    EXPECT_EQ(calls[1], "hackrf_device_list() = 3") << r.wanted;
    EXPECT_EQ(calls[2], r.opened) << r.wanted;
    EXPECT_EQ(calls.back(), "hackrf_exit() = 0") << r.wanted;
  }
}

TEST(BriselDevice, NoRadioMatches) {
  struct row {
    std::string wanted;  // input:
    env_list env;        //
    std::string err;     // verify:
  };
  const row rows[] = {
      {"3", {{"VRADIO_SERIALS", SERIALS}}, "No HackRF with index/serial 3 (3 found).\n"},
      {"cafe", {{"VRADIO_SERIALS", SERIALS}}, "No HackRF with index/serial cafe (3 found).\n"},
      {"1", {}, "No HackRF with index/serial 1 (1 found).\n"},
      {"0", {{"VRADIO_NO_DEVICE", "1"}}, "No HackRF with index/serial 0 (0 found).\n"},
      {"e5f",
       {{"VRADIO_SERIALS", SERIALS}},
       "Serial number tail e5f matches 2 of the 3 HackRFs found; give more of it.\n"},
  };
  for (const row& r : rows) {
    brisel_test_dir t;
    auto result = t.run({"-d", r.wanted, "-f", "100M", t.out}, r.env);
    EXPECT_EQ(result.exit_code, 1) << r.wanted;
    EXPECT_EQ(result.err, r.err) << r.wanted;
    EXPECT_EQ(result.out, "") << r.wanted;
    for (const auto& call : t.calls()) EXPECT_EQ(call.find("open"), std::string::npos) << call;
  }
}

// A radio another program holds: the library's refusal, as for the first radio.
TEST(BriselDevice, RadioInUse) {
  brisel_test_dir t;
  auto result =
      t.run({"-d", "1", "-f", "100M", t.out},
            {{"VRADIO_SERIALS", SERIALS}, {"VRADIO_FAIL", "hackrf_device_list_open:1:-1000"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "hackrf_open() failed: USB error (-1000)\n");
}

}  // namespace
