// Which radio -d names among those the library lists, and the listing that
// -d list prints. Pure: nothing here calls the library.
#pragma once

#include <string>
#include <vector>

namespace radio {

struct device_choice {
  int index = -1;       // into the list; -1 when none is chosen
  std::string message;  // why none is: one line for standard error, with its newline
};

// wanted: an index below the number of radios, in decimal digits only (no
// sign, no spaces), or else the end of exactly one serial number (hex digits
// in either case; the library reports them in lower case). A serial the
// library could not read is "" and is reachable by its index only.
device_choice choose_device(const std::string& wanted, const std::vector<std::string>& serials);

struct listed_radio {
  std::string serial;  // "" when the library could not read it
  std::string board;   // the library's name for the USB board id
};

// One line per radio: index, serial number ("-" if unknown), board name.
std::string device_list_text(const std::vector<listed_radio>& radios);

}  // namespace radio
