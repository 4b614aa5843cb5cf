// The demodulators a run chooses from (the settings' demodulator): each turns
// a channel's baseband block into its audio block with the dsp/ stage of its
// mode.
#pragma once

#include "dsp/broadcast.h"
#include "receiver_settings.h"

namespace brisel {

// The broadcast chain's rate limits, which the command line checks.
using dsp::BROADCAST_MAX_MULTIPLEX_RATE;
using dsp::BROADCAST_MAX_OUTPUT_RATE;
using dsp::BROADCAST_MIN_MULTIPLEX_RATE;
using dsp::BROADCAST_MIN_OUTPUT_RATE;
using dsp::BROADCAST_OUTPUT_RATE;

void demodulate_fm(channel_state& c, const receiver_settings& s);
void demodulate_am(channel_state& c, const receiver_settings& s);
void demodulate_usb(channel_state& c, const receiver_settings& s);
void demodulate_lsb(channel_state& c, const receiver_settings& s);
// The baseband values themselves, low 16 bits.
void demodulate_raw(channel_state& c, const receiver_settings& s);
// -B: the broadcast chain, mono or left/right interleaved.
void demodulate_broadcast(channel_state& c, const receiver_settings& s);

// What a change of the pilot decision says on standard error.
const char* pilot_message(dsp::pilot_status status);

}  // namespace brisel
