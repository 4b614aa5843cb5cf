#include "radio/iq_source.h"

#include <libhackrf/hackrf.h>

namespace radio {

const char* error_name(int code) {
  switch (code) {
    case NOT_OPEN:
      return "no radio open";
    case NO_MATCH:
      return "no such radio";
    case UNSUPPORTED:
      return "not supported by this source";
    default:
      return hackrf_error_name(static_cast<hackrf_error>(code));
  }
}

}  // namespace radio
