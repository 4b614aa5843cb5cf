// What the virtual radio receives, block by block, whatever the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture.h"
#include "scene.h"

namespace vradio {

enum class source_kind { silence, pair, file, scene };

struct source_config {
  source_kind kind = source_kind::silence;
  int8_t pair_i = 0, pair_q = 0;           // pair: the byte pair repeated
  std::string path;                        // file
  bool file_unsigned = false;              // file: u8 (converted) or s8 (untouched)
  bool loop = false;                       // file: start again at its end
  std::shared_ptr<const scene> the_scene;  // scene, audio loaded
};

// One stream's position in its source.
struct source_state {
  const source_config* config = nullptr;
  capture_reader file;
  scene_state synth;
};

// Starts the source from its beginning (capture at byte 0, scene at time 0).
bool start_source(const source_config& config, source_state& state, std::string& error);

// Fills up to count bytes (even) of signed I/Q for the frequency, rate and
// baseband filter in force (filter_hz 0: an ideal band; see render_scene).
// Only a capture without looping ever returns fewer bytes or at_end.
fill_result fill_block(source_state& state, uint8_t* buffer, size_t count, uint64_t tuned_hz,
                       double rate, uint32_t filter_hz);

}  // namespace vradio
