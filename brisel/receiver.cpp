/*
 * Builds the angle table before the channel that takes it, then the slot, stopping at the first
 * failure.
 */
#include "receiver.h"

namespace brisel {

setup_status set_up_receiver(receiver& r) {
  const dsp::angle_table* table = nullptr;
  if (r.settings.atan_math == ATAN_LUT) {
    if (!dsp::design_angle_table(r.angle_table)) return setup_status::no_table;
    table = &r.angle_table;
  }
  if (!design_channel(r.channel, r.settings, table, RAW_BLOCK_SIZE))
    return setup_status::no_channel;
  // Full size from the start, because on_block copies into it without resizing.
  r.raw_block.assign(RAW_BLOCK_SIZE, 0);
  r.raw_length = 0;
  return setup_status::ok;
}

}  // namespace brisel
