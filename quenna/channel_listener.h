// The listener of -c above 1: up to that many clients at once, each with a
// channel of its own from the one capture the operator's command line sets.
#pragma once

#include "connections.h"
#include "radio.h"
#include "settings.h"

namespace quenna {

// Serves clients on the bound listener_fd until SIGINT, SIGTERM or SIGHUP
// (every session ended, the radio closed, "bye!", status 0), or until the
// radio has delivered nothing for 10 seconds (status 1). The radio is never
// reset meanwhile.
int run_channel_listener(const server_settings& s, radio_state& radio, interrupt_control& c,
                         int listener_fd);

}  // namespace quenna
