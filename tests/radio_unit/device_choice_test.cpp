// Which radio -d names, and the listing of -d list: one table for both
// programs.
#include "radio/device_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace radio {
namespace {

const std::vector<std::string> THREE = {
    "0000000000000000088869dc2d8c1c1f",
    "00000000000000000000000000001e5f",
    "000000000000000000000000000a1e5f",
};

TEST(DeviceChoice, IndexFirstThenTheOneSerialWithThatEnd) {
  struct choice_case {
    std::string wanted;                // input: -d
    std::vector<std::string> serials;  // input: the library's list
    int index;                         // verify: -1 for none
    std::string message;
  };
  const choice_case cases[] = {
      {"0", THREE, 0, ""},
      {"2", THREE, 2, ""},
      {"01", THREE, 1, ""},
      {"0000000000000000088869dc2d8c1c1f", THREE, 0, ""},
      {"c1f", THREE, 0, ""},
      {"C1F", THREE, 0, ""},  // hex in either case
      {"a1e5f", THREE, 2, ""},
      {"01e5f", THREE, 1, ""},
      // A number beyond the list, or no index at all, may still be the end of
      // a serial number.
      {"869dc2d8", {"0000000000000000088869dc2d8"}, 0, ""},
      {"5", {"00000000000000000000000000000005"}, 0, ""},
      {"3", THREE, -1, "No HackRF with index/serial 3 (3 found).\n"},
      {"0", {}, -1, "No HackRF with index/serial 0 (0 found).\n"},
      // Digits only: a sign or a space makes no index.
      {"+1", THREE, -1, "No HackRF with index/serial +1 (3 found).\n"},
      {" 1", THREE, -1, "No HackRF with index/serial  1 (3 found).\n"},
      {"-0", THREE, -1, "No HackRF with index/serial -0 (3 found).\n"},
      {"-1", THREE, -1, "No HackRF with index/serial -1 (3 found).\n"},
      {"", THREE, -1, "No HackRF with index/serial  (3 found).\n"},
      {"ffff", THREE, -1, "No HackRF with index/serial ffff (3 found).\n"},
      {"99999999999999999999", THREE, -1,
       "No HackRF with index/serial 99999999999999999999 (3 found).\n"},
      {"10000000000000000088869dc2d8c1c1f", THREE, -1,
       "No HackRF with index/serial 10000000000000000088869dc2d8c1c1f (3 found).\n"},
      // The library would open whichever comes first: the user chooses.
      {"1e5f", THREE, -1,
       "Serial number tail 1e5f matches 2 of the 3 HackRFs found; give more of it.\n"},
      // A serial the library could not read is reachable by index only.
      {"1", {"0000000000000000088869dc2d8c1c1f", ""}, 1, ""},
      {"f", {"", ""}, -1, "No HackRF with index/serial f (2 found).\n"},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE("-d '" + c.wanted + "'");
    const device_choice d = choose_device(c.wanted, c.serials);
    EXPECT_EQ(d.index, c.index);
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(DeviceChoice, ListingHasIndexSerialAndBoard) {
  EXPECT_EQ(device_list_text({}), "");
  EXPECT_EQ(device_list_text({{THREE[0], "HackRF One"}, {"", "rad1o"}}),
            "0 0000000000000000088869dc2d8c1c1f HackRF One\n"
            "1 - rad1o\n");
}

}  // namespace
}  // namespace radio
