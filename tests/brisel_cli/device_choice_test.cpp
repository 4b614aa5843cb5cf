// -d on brisel's command line; choosing the radio it names is the radio
// layer's (tests/radio_unit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helper.h"
#include "settings.h"

using namespace brisel;

namespace {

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

// A server's address is kept as given (the network source reads it when it
// opens); the gains count as asked for only when given, and -w is whole
// milliseconds up to a minute.
TEST(DeviceChoice, ServerGainsAndSettleTime) {
  parsed_line p = parse_words({"-d", "tcp:127.0.0.1:1234", "-f", "100M"});
  EXPECT_EQ(p.result.status, parse_status::run);
  EXPECT_EQ(p.radio.device, "tcp:127.0.0.1:1234");
  EXPECT_FALSE(p.radio.vga_given || p.radio.lna_given || p.radio.amp_given);
  EXPECT_EQ(p.radio.settle_ms, -1);
  p = parse_words({"-d", "tcp:[::1]:1234", "-p", "16", "-w", "500", "-f", "100M"});
  EXPECT_EQ(p.result.status, parse_status::run);
  EXPECT_TRUE(p.radio.lna_given);
  EXPECT_FALSE(p.radio.vga_given || p.radio.amp_given);
  EXPECT_EQ(p.radio.settle_ms, 500);
  p = parse_words({"-w", "0", "-f", "100M"});
  EXPECT_EQ(p.radio.settle_ms, 0);
  for (const char* wanted : {"-1", "60001", "fast"}) {
    p = parse_words({"-w", wanted, "-f", "100M"});
    EXPECT_EQ(p.result.status, parse_status::error) << wanted;
    EXPECT_NE(p.result.message.find("for -w"), std::string::npos) << p.result.message;
  }
}

}  // namespace
