/*
 * Produces the radio's signed I/Q bytes: start_source binds a stream's state to its configuration
 * and rewinds it, and fill_block, which needs that done first, continues from there on each call.
 */
#include "source.h"

#include <cstring>

namespace vradio {

bool start_source(const source_config& config, source_state& state, std::string& error) {
  // Only the pointer is kept, so config must outlive state and stay in place; stream_job holds
  // both.
  state.config = &config;
  switch (config.kind) {
    case source_kind::file:
      return open_capture(config.path, config.file_unsigned, config.loop, state.file, error);
    case source_kind::scene:
      reset_scene_state(*config.the_scene, state.synth);
      return true;
    default:
      return true;
  }
}

fill_result fill_block(source_state& state, uint8_t* buffer, size_t count, uint64_t tuned_hz,
                       double rate, uint32_t filter_hz) {
  const source_config& config = *state.config;
  // Rounds down to whole I/Q pairs: 1025 becomes 1024.
  count &= ~size_t{1};
  switch (config.kind) {
    case source_kind::silence:
      std::memset(buffer, 0, count);
      return {count, false};
    case source_kind::pair:
      for (size_t i = 0; i < count; i += 2) {
        buffer[i] = static_cast<uint8_t>(config.pair_i);
        buffer[i + 1] = static_cast<uint8_t>(config.pair_q);
      }
      return {count, false};
    case source_kind::file:
      return read_capture(state.file, buffer, count);
    case source_kind::scene:
      render_scene(*config.the_scene, state.synth, static_cast<double>(tuned_hz), rate, filter_hz,
                   reinterpret_cast<int8_t*>(buffer), count / 2);
      return {count, false};
  }
  return {0, true};
}

}  // namespace vradio
