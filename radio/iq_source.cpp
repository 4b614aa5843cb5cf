/*
 * Turns a result code into a short phrase for messages: the layer's own codes are worded here, and
 * any other value goes to the HackRF library.
 */
#include "radio/iq_source.h"

#include <libhackrf/hackrf.h>

namespace radio {

// The phrases have no final period or newline, unlike the refusal texts, so the caller adds them.
const char* error_name(int code) {
  switch (code) {
    case NOT_OPEN:
      return "no radio open";
    case NO_MATCH:
      return "no such radio";
    case UNSUPPORTED:
      return "not supported by this source";
    case BAD_ADDRESS:
      return "not a server address (tcp:HOST:PORT)";
    case UNKNOWN_HOST:
      return "server host not found";
    case CONNECTION_REFUSED:
      return "connection refused";
    case CONNECT_FAILED:
      return "cannot connect to the server";
    case SERVER_TIMEOUT:
      return "the server did not answer in time";
    case BAD_HEADER:
      return "not a server of the dongle protocol";
    // Given only after the full 12-byte header; a close before that is BAD_HEADER.
    case SERVER_CLOSED:
      return "the server closed the connection";
    case CONNECTION_ERROR:
      return "the connection to the server failed";
    case NO_SAMPLES:
      return "no samples for 5 s";
    case STREAM_STOPPED:
      return "the stream was stopped";
    case NOT_STARTED:
      return "the stream was not started";
    case OUT_OF_RANGE:
      return "beyond the protocol's 32-bit range";
    // SUCCESS and STREAMING land here too, as they share the library's values; a new layer code
    // needs its own case above.
    default:
      return hackrf_error_name(static_cast<hackrf_error>(code));
  }
}

}  // namespace radio
