// Envelope (AM) and sideband (USB, LSB) demodulators: one output per pair,
// scaled by level_scale, saturated to 16 bits.
#pragma once

#include "receiver_state.h"

namespace brisel {

void demodulate_am(receiver_state& s);
void demodulate_usb(receiver_state& s);
void demodulate_lsb(receiver_state& s);

}  // namespace brisel
