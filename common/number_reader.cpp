#include "common/number_reader.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace common {

namespace {

constexpr size_t ECHO_LIMIT = 200;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int suffix_exponent(char c) {
  switch (c) {
    case 'k':
      return 3;
    case 'M':
      return 6;
    case 'G':
      return 9;
    default:
      return 0;
  }
}

const char* suffix_text(int exponent) {
  switch (exponent) {
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    default:
      return "";
  }
}

// A number of the grammar taken apart: its significant digits (no leading
// zeros) and the power of ten of the last of them.
struct decimal_parts {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// An exponent beyond this is out of every range (and within it no sum of
// exponents overflows).
constexpr int64_t EXPONENT_LIMIT = 100000;

// Reads the longest prefix of text that is a number of the grammar (the kind
// says whether a fraction and an exponent belong to it); the length read, or
// 0 when there is none.
size_t read_prefix(std::string_view text, number_kind kind, decimal_parts& parts) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) parts.negative = text[i++] == '-';
  size_t mantissa_digits = 0;
  int64_t fraction_digits = 0;
  auto take_digit = [&](char c) {
    ++mantissa_digits;
    if (parts.digits.empty() && c == '0') return;  // no leading zeros
    parts.digits += c;
  };
  while (i < text.size() && is_digit(text[i])) take_digit(text[i++]);
  if (kind != number_kind::whole && i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      take_digit(text[i++]);
      ++fraction_digits;
    }
  }
  if (mantissa_digits == 0) return 0;
  parts.exponent = -fraction_digits;
  if (kind != number_kind::whole && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    if (j < text.size() && is_digit(text[j])) {
      int64_t e = 0;
      while (j < text.size() && is_digit(text[j])) {
        e = std::min(EXPONENT_LIMIT, e * 10 + (text[j++] - '0'));
      }
      parts.exponent += negative ? -e : e;
      i = j;
    }
  }
  return i;
}

// The parts times 10^shift, truncated toward zero, if the magnitude fits 64
// bits with a sign.
bool integer_value(const decimal_parts& parts, int64_t shift, __int128& out) {
  const int64_t places = static_cast<int64_t>(parts.digits.size()) + parts.exponent + shift;
  __int128 magnitude = 0;
  if (!parts.digits.empty() && places > 0) {
    if (places > 19) return false;  // at least 10^19
    const size_t taken = std::min(parts.digits.size(), static_cast<size_t>(places));
    for (size_t i = 0; i < taken; ++i) magnitude = magnitude * 10 + (parts.digits[i] - '0');
    for (int64_t i = static_cast<int64_t>(taken); i < places; ++i) magnitude *= 10;
  }
  out = parts.negative ? -magnitude : magnitude;
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// What the kind asks for when the text is no number.
const char* needed_for(number_kind kind) {
  switch (kind) {
    case number_kind::whole:
      return "a whole number is needed";
    case number_kind::decimal:
      return "a number is needed";
    case number_kind::scaled:
      break;
  }
  return "a number, optionally followed by k, M or G, is needed";
}

// A unit written after the number: the suffixes in any case, with or without
// "Hz", and "Hz" alone; the exponent, or -1 for any other text.
int spelled_unit(std::string_view rest) {
  if (rest.size() == 1 && suffix_exponent(rest[0]) != 0) return suffix_exponent(rest[0]);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string lower(rest);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* text;
    int exponent;
  } units[] = {{"", 0},  {"hz", 0},  {"k", 3}, {"khz", 3},
               {"m", 6}, {"mhz", 6}, {"g", 9}, {"ghz", 9}};
  for (const auto& u : units)
    if (lower == u.text) return u.exponent;
  return -1;
}

}  // namespace

number_reading read_number(std::string_view text, number_kind kind, int64_t min, int64_t max,
                           int shift) {
  number_reading r;
  decimal_parts parts;
  const size_t length = read_prefix(text, kind, parts);
  if (length == 0) return r;
  int64_t exponent = shift;
  if (length + 1 == text.size() && kind == number_kind::scaled &&
      suffix_exponent(text[length]) != 0) {
    exponent += suffix_exponent(text[length]);
  } else if (length != text.size()) {
    return r;
  }
  __int128 value = 0;
  r.status = number_status::out_of_range;
  if (!integer_value(parts, exponent, value) || value < min || value > max) return r;
  r.status = number_status::ok;
  r.value = static_cast<int64_t>(value);
  return r;
}

std::string read_option(const number_option& option, std::string_view text, int64_t& value) {
  const number_reading r = read_number(text, option.kind, option.min, option.max, option.shift);
  if (r.status == number_status::ok) {
    value = r.value;
    return "";
  }
  std::string message = std::string("Invalid ") + option.name + " '" + echoed(text) + "' for -" +
                        option.letter + ": ";
  if (r.status == number_status::out_of_range)
    return message + (option.beyond ? option.beyond : "it is out of range") + ".\n";
  message += option.needed ? option.needed : needed_for(option.kind);
  const std::string suggestion = option.suggest ? suggest_frequency(text, *option.suggest)
                                                : suggest_decimal_point(text, option.kind);
  return with_suggestion(std::move(message), suggestion);
}

std::string suggest_decimal_point(std::string_view text, number_kind kind) {
  text = trimmed(text);
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find_first_of(",.", comma + 1) != text.npos ||
      text.find('.') != text.npos)
    return "";
  size_t digits_after = 0;
  while (comma + 1 + digits_after < text.size() && is_digit(text[comma + 1 + digits_after]))
    ++digits_after;
  if (digits_after == 3) return "";  // 1,000 may be a thousand
  std::string pointed(text);
  pointed[comma] = '.';
  // Any range: this only asks whether the text reads.
  if (read_number(pointed, kind, INT64_MIN, INT64_MAX).status == number_status::not_a_number)
    return "";
  return pointed;
}

std::string suggest_frequency(std::string_view typed, const band& wanted) {
  std::string text(trimmed(typed));
  if (std::string pointed = suggest_decimal_point(text, number_kind::scaled); !pointed.empty())
    text = pointed;
  else if (text.find(',') != std::string::npos)
    return "";
  decimal_parts parts;
  const size_t length = read_prefix(text, number_kind::decimal, parts);
  // A unit is at most " MHz"; no one types hundreds of digits by mistake.
  if (length == 0 || length > ECHO_LIMIT || text.size() - length > 4) return "";
  const std::string number = text.substr(0, length);
  const int unit = spelled_unit(std::string_view(text).substr(length));
  if (unit < 0) return "";
  const auto fits = [&](int exponent) {
    const number_reading r =
        read_number(number, number_kind::decimal, wanted.low, wanted.high, exponent);
    return r.status == number_status::ok;
  };
  const std::string as_typed = number + suffix_text(unit);
  if (fits(unit)) return as_typed == typed ? "" : as_typed;
  // Typed in MHz or GHz: the suffix is no slip, the radio cannot go there.
  if (unit >= 6) return "";
  // M first: most users think of radio frequencies in MHz, so a plain 1500 is
  // far more likely 1500M than 1500k.
  for (int exponent : {6, 3, 9}) {
    if (exponent > unit && fits(exponent)) return number + suffix_text(exponent);
  }
  return "";
}

namespace {

// 1000000 -> "1 MHz", 7250000000 -> "7.25 GHz": exact, in the largest unit
// the value reaches.
std::string hz_text(int64_t hz) {
  const struct {
    int64_t scale;
    const char* unit;
  } units[] = {{1000000000, " GHz"}, {1000000, " MHz"}, {1000, " kHz"}, {1, " Hz"}};
  for (const auto& u : units) {
    if (hz < u.scale && u.scale != 1) continue;
    std::string text = std::to_string(hz / u.scale);
    std::string fraction = std::to_string(hz % u.scale + u.scale).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + u.unit;
  }
  return std::to_string(hz) + " Hz";
}

}  // namespace

std::string outside_band_text(int64_t hz, const band& radio) {
  return "Frequency " + std::to_string(hz) + " Hz is outside the radio's range (" +
         hz_text(radio.low) + " to " + hz_text(radio.high) + ")";
}

std::string with_suggestion(std::string message, const std::string& suggestion) {
  return message + (suggestion.empty() ? "." : "; did you mean " + suggestion + "?") + "\n";
}

std::string echoed(std::string_view text) {
  if (text.size() <= ECHO_LIMIT) return std::string(text);
  return std::string(text.substr(0, ECHO_LIMIT)) + "...";
}

std::string device_refusal(std::string_view text) {
  const bool named = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (named) return "";
  return "Invalid device '" + echoed(text) +
         "' for -d: an index, a serial number or list is needed.\n";
}

}  // namespace common
