#include "conversion.h"

#include <atomic>

#include "dsp/rate_converter.h"

namespace quenna {

namespace {

std::atomic<bool> enabled{true};
// Low 32 bits: the factor asked for; high 32 bits: a count of requests, so the
// receiving thread notices each one, a restart at the same factor included.
// One word, so the factor and its count are always read together.
std::atomic<uint64_t> request{1};
// The radio's rate and the factor in force, (rate << 16) | factor; 0 before any.
std::atomic<uint64_t> in_force{0};

// Touched by the radio library's thread only. Streams follow one another (the
// library's stop returns once its callback has finished), so one at a time.
dsp::rate_converter converter;
uint64_t request_seen = 0;  // never a valid request: the first block sets up

void post_request(uint32_t factor) {
  uint64_t r = request.load();
  while (!request.compare_exchange_weak(r, (((r >> 32) + 1) << 32) | factor)) {
  }
}

}  // namespace

void set_conversion_enabled(bool on) {
  enabled = on;
}

bool conversion_enabled() {
  return enabled;
}

void use_rate(uint32_t radio_rate, int factor) {
  const uint64_t now = (uint64_t{radio_rate} << 16) | static_cast<uint16_t>(factor);
  if (in_force.exchange(now) != now) post_request(static_cast<uint32_t>(factor));
}

void restart_conversion() {
  post_request(static_cast<uint32_t>(request.load() & 0xFFFFFFFF));
}

bool convert_into_chunk(sample_chunk& chunk, const uint8_t* buffer, size_t length) {
  const uint64_t r = request.load();
  if (r != request_seen) {
    // Designing the filter takes about 20 us at factor 8 and 0.7 ms at the
    // largest (bench_rate_converter); blocks at 2 MS/s come every 65 ms.
    dsp::reset_converter(converter, static_cast<int>(r & 0xFFFFFFFF));
    request_seen = r;
  }
  if (converter.factor == 1) {
    fill_chunk(chunk, buffer, length);
    return true;
  }
  reserve_chunk(chunk, dsp::converted_size_bound(converter, length));
  chunk.length = dsp::convert_block(converter, buffer, length, chunk.data.get());
  return chunk.length != 0;
}

}  // namespace quenna
