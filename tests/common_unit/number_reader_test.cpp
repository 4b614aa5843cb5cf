// The one number reader of both command lines: its grammar, its exact
// arithmetic, its ranges, and the refusals and suggestions it words.
#include "common/number_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace common {
namespace {

constexpr number_status OK = number_status::ok;
constexpr number_status NAN_ = number_status::not_a_number;
constexpr number_status OUT = number_status::out_of_range;
constexpr number_kind WHOLE = number_kind::whole;
constexpr number_kind DECIMAL = number_kind::decimal;
constexpr number_kind SCALED = number_kind::scaled;

TEST(ReadNumber, TheRuleTable) {
  struct row {
    const char* text;  // input:
    number_kind kind;
    int64_t min, max;
    int shift;
    number_status status;  // verify:
    int64_t value;
  };
  const int64_t LO = INT64_MIN, HI = INT64_MAX;
  const row rows[] = {
      // Suffixes k, M and G, exactly these, as the last character.
      {"100M", SCALED, LO, HI, 0, OK, 100000000},
      {"1k", SCALED, LO, HI, 0, OK, 1000},
      {"2.4G", SCALED, LO, HI, 0, OK, 2400000000},
      {"24000", SCALED, LO, HI, 0, OK, 24000},
      {"5K", SCALED, LO, HI, 0, NAN_, 0},
      {"12m", SCALED, LO, HI, 0, NAN_, 0},
      {"1kk", SCALED, LO, HI, 0, NAN_, 0},
      {"2M4", SCALED, LO, HI, 0, NAN_, 0},
      {"1 M", SCALED, LO, HI, 0, NAN_, 0},
      {"M", SCALED, LO, HI, 0, NAN_, 0},
      {"145.5MHz", SCALED, LO, HI, 0, NAN_, 0},
      {"10k", DECIMAL, LO, HI, 0, NAN_, 0},  // no suffix where the option takes none
      // Decimal-exact: no product in double precision that lands below.
      {"128.003M", SCALED, LO, HI, 0, OK, 128003000},
      {"1.001M", SCALED, LO, HI, 0, OK, 1001000},
      {"2.048M", SCALED, LO, HI, 0, OK, 2048000},
      {"4.35M", SCALED, LO, HI, 0, OK, 4350000},
      {"0.001k", SCALED, LO, HI, 0, OK, 1},
      {"0.3G", SCALED, LO, HI, 0, OK, 300000000},
      {"7.25G", SCALED, LO, HI, 0, OK, 7250000000},
      {"1e3k", SCALED, LO, HI, 0, OK, 1000000},
      {"433.92e6", SCALED, LO, HI, 0, OK, 433920000},
      {"1E6", SCALED, LO, HI, 0, OK, 1000000},
      {"15e-1", DECIMAL, LO, HI, 0, OK, 1},
      {"5.", DECIMAL, LO, HI, 0, OK, 5},
      {".5k", SCALED, LO, HI, 0, OK, 500},
      {"000000000000000000000000042", DECIMAL, LO, HI, 0, OK, 42},
      {"0.000000000000000000000000042e27", DECIMAL, LO, HI, 0, OK, 42},
      // A fraction left after the scaling is truncated toward zero.
      {"100000000.9", SCALED, LO, HI, 0, OK, 100000000},
      {"-3.7", DECIMAL, LO, HI, 0, OK, -3},
      {"-0.5", DECIMAL, LO, HI, 0, OK, 0},
      {"1e-400", DECIMAL, LO, HI, 0, OK, 0},
      // Shifted: tenths of dB.
      {"2.5", DECIMAL, LO, HI, 1, OK, 25},
      {"0.05", DECIMAL, LO, HI, 1, OK, 0},
      {"-3.27", DECIMAL, LO, HI, 1, OK, -32},
      {"4.1", DECIMAL, LO, HI, 1, OK, 41},
      // Signs: either, once, before the digits.
      {"-5k", SCALED, LO, HI, 0, OK, -5000},
      {"+7.25G", SCALED, LO, HI, 0, OK, 7250000000},
      {"+16", WHOLE, LO, HI, 0, OK, 16},
      {"-7", WHOLE, LO, HI, 0, OK, -7},
      {"--5", DECIMAL, LO, HI, 0, NAN_, 0},
      {"+-5", DECIMAL, LO, HI, 0, NAN_, 0},
      {"5-", DECIMAL, LO, HI, 0, NAN_, 0},
      // The whole text: no blanks, commas or other text around the number.
      {" 5", SCALED, LO, HI, 0, NAN_, 0},
      {"5 ", SCALED, LO, HI, 0, NAN_, 0},
      {"145,5M", SCALED, LO, HI, 0, NAN_, 0},
      {"22,05k", SCALED, LO, HI, 0, NAN_, 0},
      {"1,000", WHOLE, LO, HI, 0, NAN_, 0},
      {"80x", WHOLE, LO, HI, 0, NAN_, 0},
      {"abc", DECIMAL, LO, HI, 0, NAN_, 0},
      {"", SCALED, LO, HI, 0, NAN_, 0},
      {"", WHOLE, LO, HI, 0, NAN_, 0},
      {".", DECIMAL, LO, HI, 0, NAN_, 0},
      {"-", DECIMAL, LO, HI, 0, NAN_, 0},
      {"1e", DECIMAL, LO, HI, 0, NAN_, 0},
      {"1e+", DECIMAL, LO, HI, 0, NAN_, 0},
      {"e5", DECIMAL, LO, HI, 0, NAN_, 0},
      // No hex, no infinities, no NaN.
      {"0x10", SCALED, LO, HI, 0, NAN_, 0},
      {"0x1p4", DECIMAL, LO, HI, 0, NAN_, 0},
      {"inf", SCALED, LO, HI, 0, NAN_, 0},
      {"-infinity", DECIMAL, LO, HI, 0, NAN_, 0},
      {"nan", DECIMAL, LO, HI, 0, NAN_, 0},
      {"nanM", SCALED, LO, HI, 0, NAN_, 0},
      // A whole number is digits: no fraction, no exponent.
      {"2.5", WHOLE, LO, HI, 0, NAN_, 0},
      {"1e1", WHOLE, LO, HI, 0, NAN_, 0},
      {"30", WHOLE, LO, HI, 0, OK, 30},
      // Ranges: the ends included; beyond them, or beyond 64 bits, refused.
      {"65535", WHOLE, 1, 65535, 0, OK, 65535},
      {"65536", WHOLE, 1, 65535, 0, OUT, 0},
      {"0", WHOLE, 1, 65535, 0, OUT, 0},
      {"-1", WHOLE, 1, 65535, 0, OUT, 0},
      {"4294968530", WHOLE, 1, 65535, 0, OUT, 0},
      {"4294967295", SCALED, 0, 4294967295, 0, OK, 4294967295},
      {"4294967296", SCALED, 0, 4294967295, 0, OUT, 0},
      {"-24k", SCALED, 0, 4294967295, 0, OUT, 0},
      {"-0.9", SCALED, 0, 4294967295, 0, OK, 0},
      {"9223372036854775807", WHOLE, LO, HI, 0, OK, INT64_MAX},
      {"9223372036854775808", WHOLE, LO, HI, 0, OUT, 0},
      {"-9223372036854775808", WHOLE, LO, HI, 0, OK, INT64_MIN},
      {"-9223372036854775809", WHOLE, LO, HI, 0, OUT, 0},
      {"99999999999999999999", WHOLE, LO, HI, 0, OUT, 0},
      {"9.3e18", DECIMAL, LO, HI, 0, OUT, 0},
      {"1e30", SCALED, LO, HI, 0, OUT, 0},
      {"1e400", SCALED, LO, HI, 0, OUT, 0},
      {"1e99999999999999999999", DECIMAL, LO, HI, 0, OUT, 0},
      {"1e308k", SCALED, LO, HI, 0, OUT, 0},
      {"214748364.7", DECIMAL, INT32_MIN, INT32_MAX, 1, OK, INT32_MAX},
      {"214748364.8", DECIMAL, INT32_MIN, INT32_MAX, 1, OUT, 0},
  };
  for (const row& r : rows) {
    const number_reading got = read_number(r.text, r.kind, r.min, r.max, r.shift);
    EXPECT_EQ(got.status, r.status) << "'" << r.text << "'";
    if (r.status == OK) {
      EXPECT_EQ(got.value, r.value) << "'" << r.text << "'";
    }
  }
}

// Every rate or frequency written with up to three decimals and k, M or G is
// exactly its value: a product such as 2.048 * 1e6 in double precision can
// land just below and lose one when truncated.
TEST(ReadNumber, ThreeDecimalsWithASuffixAreExact) {
  const struct {
    char suffix;
    int64_t scale;
  } suffixes[] = {{'k', 1000}, {'M', 1000000}, {'G', 1000000000}};
  for (const auto& s : suffixes) {
    for (int thousandths = 0; thousandths <= 20000; ++thousandths) {
      char text[32];
      std::snprintf(text, sizeof text, "%d.%03d%c", thousandths / 1000, thousandths % 1000,
                    s.suffix);
      const number_reading r = read_number(text, SCALED, INT64_MIN, INT64_MAX);
      ASSERT_EQ(r.status, OK) << text;
      ASSERT_EQ(r.value, thousandths * s.scale / 1000) << text;
    }
  }
}

// The refusal names the option and the text, says what is needed, and adds
// the suggestion where one applies.
TEST(ReadOption, RefusalsNameTheOptionAndTheText) {
  const band radio{1000000, 7250000000};
  const number_option frequency{'f', "frequency", SCALED,  INT64_MIN, INT64_MAX,
                                0,   nullptr,     nullptr, &radio};
  const number_option rate{'s', "sample rate", SCALED, 0, INT32_MAX};
  const number_option level{'l', "squelch level", DECIMAL, INT32_MIN, INT32_MAX};
  const number_option gain{'g', "VGA gain", WHOLE, INT32_MIN, INT32_MAX};
  const number_option tenths{
      'g', "gain", DECIMAL, INT32_MIN, INT32_MAX, 1, "a number of dB is needed"};
  const number_option port{'p', "port", WHOLE, 1, 65535, 0, nullptr, "it must be 1..65535"};
  struct row {
    const number_option* option;  // input:
    std::string text;
    std::string message;  // verify: "" = read
    int64_t value;
  };
  const std::string scaled = "a number, optionally followed by k, M or G, is needed";
  const row rows[] = {
      {&frequency, "128.003M", "", 128003000},
      {&frequency, "145,5M",
       "Invalid frequency '145,5M' for -f: " + scaled + "; did you mean 145.5M?\n", 0},
      {&frequency, "145.5MHz",
       "Invalid frequency '145.5MHz' for -f: " + scaled + "; did you mean 145.5M?\n", 0},
      {&frequency, "abc", "Invalid frequency 'abc' for -f: " + scaled + ".\n", 0},
      {&frequency, "", "Invalid frequency '' for -f: " + scaled + ".\n", 0},
      {&frequency, "1e30", "Invalid frequency '1e30' for -f: it is out of range.\n", 0},
      {&rate, "22,05k",
       "Invalid sample rate '22,05k' for -s: " + scaled + "; did you mean 22.05k?\n", 0},
      {&rate, "2,048M", "Invalid sample rate '2,048M' for -s: " + scaled + ".\n",
       0},  // 2048k or 2.048M?
      {&rate, "-5", "Invalid sample rate '-5' for -s: it is out of range.\n", 0},
      {&rate, "5G", "Invalid sample rate '5G' for -s: it is out of range.\n", 0},
      {&level, "abc", "Invalid squelch level 'abc' for -l: a number is needed.\n", 0},
      {&level, "2,5", "Invalid squelch level '2,5' for -l: a number is needed; did you mean 2.5?\n",
       0},
      {&gain, "x", "Invalid VGA gain 'x' for -g: a whole number is needed.\n", 0},
      {&gain, "2.5", "Invalid VGA gain '2.5' for -g: a whole number is needed.\n", 0},
      {&tenths, "2.5dB", "Invalid gain '2.5dB' for -g: a number of dB is needed.\n", 0},
      {&tenths, "2.5", "", 25},
      {&port, "0", "Invalid port '0' for -p: it must be 1..65535.\n", 0},
      {&rate, std::string(5000, '7'),
       "Invalid sample rate '" + std::string(200, '7') + "...' for -s: it is out of range.\n", 0},
  };
  for (const row& r : rows) {
    int64_t value = -1;
    EXPECT_EQ(read_option(*r.option, r.text, value), r.message) << r.text.substr(0, 40);
    EXPECT_EQ(value, r.message.empty() ? r.value : -1) << r.text.substr(0, 40);
  }
}

// The suffix suggestion: the user's number with a suffix above the one typed
// (M first, then k, then G) that puts it in the band; none where a suffix
// cannot be the mistake.
TEST(SuggestFrequency, TheSuffixThatFits) {
  const band radio{1000000, 7250000000};
  const band channel{1000000, 4294967295};  // what a 32-bit channel entry holds
  struct row {
    const char* text;  // input:
    const band* wanted;
    const char* suggestion;  // verify:
  };
  const row rows[] = {
      {"145.5", &radio, "145.5M"},
      {"145.5MHz", &radio, "145.5M"},  // a unit spelled out
      {"145.5 MHz", &radio, "145.5M"},
      {"100m", &radio, "100M"},
      {"100mhz", &radio, "100M"},
      {"2.4GHz", &radio, "2.4G"},
      {"145.5k", &radio, "145.5M"},  // k for M
      {"145.5kHz", &radio, "145.5M"},
      {"433920", &radio, "433920k"},  // k where M is beyond the band
      {"1500", &radio, "1500M"},      // M first where both fit
      {"8000", &radio, "8000k"},
      {"999999.9", &radio, "999999.9k"},
      {"0.9", &radio, "0.9G"},
      {"0.005", &radio, "0.005G"},
      {"1e2", &radio, "1e2M"},
      {"7250", &radio, "7250M"},
      {"7250", &channel, "7250k"},  // 7.25 GHz does not fit a channel entry
      {"7251", &radio, "7251k"},
      {" 88", &radio, "88M"},  // blanks are no number, but the number is plain
      {"  433.92", &radio, "433.92M"},
      {" 100M", &radio, "100M"},
      {"145,5", &radio, "145.5M"},  // a decimal comma, then the suffix
      {"145,5M", &radio, "145.5M"},
      {"145,500M", &radio, ""},  // a comma before three digits may separate thousands
      {"1,2,3M", &radio, ""},
      {"0.5M", &radio, ""},  // typed in MHz: the radio cannot go there
      {"8G", &radio, ""},
      {"8000000000", &radio, ""},  // above the band
      {"0", &radio, ""},
      {"-5", &radio, ""},
      {"0.0001", &radio, ""},
      {"145.5Hzz", &radio, ""},  // no unit
      {"145.5 megahertz", &radio, ""},
      {"abc", &radio, ""},
      {"", &radio, ""},
      {"100M", &radio, ""},  // nothing to suggest for what reads and fits
  };
  for (const row& r : rows)
    EXPECT_EQ(suggest_frequency(r.text, *r.wanted), r.suggestion) << "'" << r.text << "'";
}

TEST(Messages, BandDeviceAndEnd) {
  EXPECT_EQ(outside_band_text(145, {1000000, 7250000000}),
            "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz)");
  EXPECT_EQ(outside_band_text(-100000000, {24000, 1766000000}),
            "Frequency -100000000 Hz is outside the radio's range (24 kHz to 1.766 GHz)");
  EXPECT_EQ(with_suggestion("A", "x"), "A; did you mean x?\n");
  EXPECT_EQ(with_suggestion("A", ""), "A.\n");
  for (const char* device : {"0", "12", "1e5f", "1E5F", "0000000000000000088869dc2d8c1c1f"})
    EXPECT_EQ(device_refusal(device), "") << device;
  for (const char* device : {"", "+1", "-1", " 1", "1 ", "x1", "serial"})
    EXPECT_EQ(device_refusal(device),
              std::string("Invalid device '") + device +
                  "' for -d: an index, a serial number or list is needed.\n")
        << device;
}

}  // namespace
}  // namespace common
