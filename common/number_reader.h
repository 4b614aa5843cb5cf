// The numbers of both command lines: one grammar, read exactly, and the
// messages that refuse what does not read or fit.
//
// A number is the whole text, nothing before or after it:
//   [+|-] digits [. [digits]] [e|E [+|-] digits]   (or [+|-] . digits ...)
// and, for frequencies and rates, one suffix k, M or G (x 1e3, 1e6, 1e9) as
// its last character. Blanks, commas, hex, inf and nan are no number. The
// value is computed from the decimal digits, never through a double, so
// 128.003M is 128003000 and 1.001M is 1001000; a fraction left after the
// scaling is truncated toward zero. A whole number is digits with a sign only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

enum class number_kind {
  whole,    // [+|-] digits: gains, the amplifier, a port
  decimal,  // the grammar above without a suffix: levels, delays, factors
  scaled,   // a decimal with an optional k, M or G: frequencies and rates
};

enum class number_status {
  ok,
  not_a_number,  // the text is not a number of its kind
  out_of_range,  // it is one, but outside [min, max] (or beyond 64 bits)
};

struct number_reading {
  number_status status = number_status::not_a_number;
  int64_t value = 0;  // when ok
};

// The whole text as a number of the kind, times 10^shift (quenna's -g counts
// tenths of dB: shift 1), truncated toward zero, within [min, max].
number_reading read_number(std::string_view text, number_kind kind, int64_t min, int64_t max,
                           int shift = 0);

// A frequency band in Hz, both ends included.
struct band {
  int64_t low = 0;
  int64_t high = 0;
  bool holds(int64_t hz) const { return hz >= low && hz <= high; }
};

// One option's number, as its refusal names it.
struct number_option {
  char letter;       // 's' for -s
  const char* name;  // "sample rate"
  number_kind kind;
  int64_t min;
  int64_t max;
  int shift = 0;
  const char* needed = nullptr;   // what a text that is no number lacks; nullptr: by its kind
  const char* beyond = nullptr;   // why a value outside [min, max] is refused; nullptr: generic
  const band* suggest = nullptr;  // a frequency: suggest the suffix that puts it in this band
};

// Reads the option's text into value and returns "", or leaves value alone and
// returns the refusal, one line:
//   "Invalid sample rate '22,05k' for -s: a number, optionally followed by k,
//    M or G, is needed; did you mean 22.05k?\n"
//   "Invalid sample rate '5G' for -s: it is out of range.\n"
std::string read_option(const number_option& option, std::string_view text, int64_t& value);

// The text with a decimal comma made a point, where that makes it a number of
// the kind ("145,5M" -> "145.5M"); "" otherwise, and for a comma followed by
// exactly three digits, which may as well separate thousands.
std::string suggest_decimal_point(std::string_view text, number_kind kind);

// For a frequency typed without its suffix, or with a unit spelled out: the
// user's number with the suffix that puts it in the band, trying M, then k,
// then G, above any suffix typed ("145.5" and "145.5MHz" -> "145.5M",
// "433920" -> "433920k", "145,5" -> "145.5M"). "" where no suffix helps or one
// cannot be what went wrong: a number typed with M or G, or above the band.
std::string suggest_frequency(std::string_view text, const band& wanted);

// "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz)", with
// the band's ends in the largest unit that divides them; no full stop.
std::string outside_band_text(int64_t hz, const band& radio);

// A message and its end: "; did you mean X?\n" where a suggestion exists,
// else ".\n".
std::string with_suggestion(std::string message, const std::string& suggestion);

// An option's text as a message repeats it: a value of any length (up to the
// system's limit on arguments) is cut to its first 200 characters, visibly.
std::string echoed(std::string_view text);

// -d other than list: an index (decimal digits) or the end of a serial number
// (hex digits). "" when the text is one, else the refusal:
//   "Invalid device '+1' for -d: an index, a serial number or list is needed.\n"
std::string device_refusal(std::string_view text);

}  // namespace common
