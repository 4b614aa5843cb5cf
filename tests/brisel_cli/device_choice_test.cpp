// Choosing the radio -d names among those listed, and the listing itself.
#include "device_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helper.h"
#include "settings.h"

using namespace brisel;

namespace {

const std::vector<std::string> THREE = {"0000000000000000088869dc2d8c1c1f",
                                        "00000000000000000000000000001e5f",
                                        "000000000000000000000000deadbe5f"};

TEST(DeviceChoice, IndexOrSerialTail) {
  struct row {
    std::string wanted;                // input:
    std::vector<std::string> serials;  //
    int index;                         // verify: -1 = refused with message
    std::string message;
  };
  const row rows[] = {
      {"0", THREE, 0, ""},
      {"2", THREE, 2, ""},
      {"00000000000000000000000000001e5f", THREE, 1, ""},
      {"1e5f", THREE, 1, ""},
      {"1E5F", THREE, 1, ""},  // hex in either case
      {"c1f", THREE, 0, ""},
      {"3", THREE, -1, "No HackRF with index/serial 3 (3 found).\n"},
      {"0", {}, -1, "No HackRF with index/serial 0 (0 found).\n"},
      {"cafe", THREE, -1, "No HackRF with index/serial cafe (3 found).\n"},
      {"e5f", THREE, -1,
       "Serial number tail e5f matches 2 of the 3 HackRFs found; give more of it.\n"},
      // A number that is no index may still be the end of a serial number.
      {"5", {"00000000000000000000000000000005"}, 0, ""},
      {"99999999999999999999", THREE, -1,
       "No HackRF with index/serial 99999999999999999999 (3 found).\n"},
      {"-1", THREE, -1, "No HackRF with index/serial -1 (3 found).\n"},
      // A serial the library could not read is reached by its index only.
      {"1", {"", ""}, 1, ""},
      {"000000000000000000000000000000001e5f", THREE, -1,
       "No HackRF with index/serial 000000000000000000000000000000001e5f (3 found).\n"},
  };
  for (const row& r : rows) {
    device_choice c = choose_device(r.wanted, r.serials);
    EXPECT_EQ(c.index, r.index) << r.wanted;
    EXPECT_EQ(c.message, r.message) << r.wanted;
  }
}

TEST(DeviceChoice, ListingOneLineEach) {
  EXPECT_EQ(device_list_text({}), "");
  EXPECT_EQ(device_list_text({{THREE[0], "HackRF One"}, {"", "rad1o"}}),
            "0 0000000000000000088869dc2d8c1c1f HackRF One\n1 - rad1o\n");
}

// -d on the command line: list is answered at once, anything else is kept for
// the bring-up.
TEST(DeviceChoice, CommandLine) {
  parsed_line p = parse_words({"-d", "list"});
  EXPECT_EQ(p.result.status, parse_status::list_devices);
  p = parse_words({"-d", "list", "-x"});
  EXPECT_EQ(p.result.status, parse_status::list_devices);
  p = parse_words({"-d", "1e5f", "-f", "100M"});
  EXPECT_EQ(p.result.status, parse_status::run);
  EXPECT_EQ(p.radio.device, "1e5f");
  p = parse_words({"-f", "100M"});
  EXPECT_EQ(p.radio.device, "");
  p = parse_words({"-d", "1", "-d", "0", "-f", "100M"});
  EXPECT_EQ(p.radio.device, "0");
  // An index is digits and a serial number hex digits: anything else is
  // refused before the library starts, as quenna refuses it.
  for (const char* wanted : {"+1", "-1", " 1", "1 ", "", "radio"}) {
    p = parse_words({"-d", wanted, "-f", "100M"});
    EXPECT_EQ(p.result.status, parse_status::error) << wanted;
    EXPECT_EQ(p.result.message, std::string("Invalid device '") + wanted +
                                    "' for -d: an index, a serial number or list is needed.\n")
        << wanted;
  }
}

}  // namespace
