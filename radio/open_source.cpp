/*
 * Picks the source's class from the device text alone, before anything is opened.
 */
#include "radio/open_source.h"

#include "radio/hackrf_source.h"

namespace radio {

std::unique_ptr<iq_source> make_source(const std::string& device) {
  if (names_server(device)) return std::make_unique<network_source>();
  return std::make_unique<hackrf_source>();
}

}  // namespace radio
