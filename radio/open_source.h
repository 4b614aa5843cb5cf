// The source a device text asks for, so that a program reads from a local
// radio or from a server with no other change: it makes the source, starts its
// library and opens it with the same text.
#pragma once

#include <memory>
#include <string>

#include "radio/iq_source.h"
#include "radio/network_source.h"

namespace radio {

// "tcp:HOST:PORT" (names_server) gives a network source with the default
// timeouts; anything else ("" for the first radio, an index, the end of a
// serial number) the HackRF source. Nothing is opened or started here: the
// text goes to open unchanged, which refuses a malformed one (BAD_ADDRESS for
// "tcp:...", NO_MATCH for a radio nobody has).
std::unique_ptr<iq_source> make_source(const std::string& device);

}  // namespace radio
