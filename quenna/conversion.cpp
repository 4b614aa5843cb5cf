#include "conversion.h"

#include <atomic>

#include "dsp/rate_converter.h"

namespace quenna {

struct stream_conversion::state {
  dsp::rate_converter converter;
  uint64_t request_seen = 0;  // never a valid request: the first block sets up
};

stream_conversion::stream_conversion() : s(std::make_unique<state>()) {}
stream_conversion::~stream_conversion() = default;

void use_rate(conversion_control& c, uint32_t radio_rate, int factor) {
  const uint64_t now = (uint64_t{radio_rate} << 16) | static_cast<uint16_t>(factor);
  if (c.in_force.exchange(now) == now) return;
  uint64_t r = c.request.load();
  while (!c.request.compare_exchange_weak(
      r, (((r >> 32) + 1) << 32) | static_cast<uint32_t>(factor))) {
  }
}

bool convert_into_chunk(const conversion_control& c, stream_conversion& stream, sample_chunk& chunk,
                        const uint8_t* buffer, size_t length) {
  stream_conversion::state& st = *stream.s;
  const uint64_t r = c.request.load();
  if (r != st.request_seen) {
    // Designing the filter takes about 20 us at factor 8 and 0.7 ms at the
    // largest (bench_rate_converter); blocks at 2 MS/s come every 65 ms.
    dsp::reset_converter(st.converter, static_cast<int>(r & 0xFFFFFFFF));
    st.request_seen = r;
  }
  if (st.converter.factor == 1) {
    fill_chunk(chunk, buffer, length);
    return true;
  }
  reserve_chunk(chunk, dsp::converted_size_bound(st.converter, length));
  chunk.length = dsp::convert_block(st.converter, buffer, length, chunk.data.get());
  return chunk.length != 0;
}

}  // namespace quenna
