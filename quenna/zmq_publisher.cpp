/*
 * Turns blocks of the shared capture into ZeroMQ messages, one PUB socket per wanted channel.
 * bind_publishing fills the channel list, then design_publishing fits each channel to the
 * capture's centre and bank layout; run_block needs both done. From then on run_block filters a
 * block, sends the result and moves the atomic counters, which report_publishing reads from
 * outside. end_publishing undoes the binding, sockets before context.
 */
#include "zmq_publisher.h"

#include <zmq.h>

#include <bit>
#include <cerrno>
#include <cmath>

#include "log.h"

#if defined(__SANITIZE_THREAD__)
// ZeroMQ hands messages between its threads through lock-free pipes built
// without the thread checker, which then sees only the copies and frees at
// either end and reports races that are not there. Its calls are left out.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\nrace:libzmq.so\n";
}
#endif

namespace quenna {

// The items go out as the machine holds them: I then Q, float32, which the
// wire format wants little-endian.
static_assert(std::endian::native == std::endian::little, "the items are sent as they lie");
static_assert(sizeof(dsp::cf32) == 8, "an item is two float32");

namespace {

constexpr double HIGH_WATER_SECONDS = 2;
constexpr auto REPORT_EVERY = std::chrono::minutes(1);

// Reads the calling thread's last ZeroMQ error, so call it before any other ZeroMQ call can
// replace that error.
std::string zmq_reason() {
  return zmq_strerror(zmq_errno());
}

void report_line(const zmq_channel& c, const char* when) {
  const uint64_t blocks = c.published.load(), refused = c.refused.load();
  const std::string refusals =
      refused > 0 ? ", " + std::to_string(refused) + " refused by ZeroMQ" : std::string();
  log_out("published %lld Hz at %lld S/s on %s: %llu blocks %s%s\n",
          static_cast<long long>(c.wanted.frequency), static_cast<long long>(c.wanted.rate),
          c.endpoint.c_str(), static_cast<unsigned long long>(blocks), when, refusals.c_str());
}

}  // namespace

void zmq_socket_close::operator()(void* socket) const {
  zmq_close(socket);
}

// zmq_ctx_term blocks while a socket of the context is open, so a leftover socket would hang here.
void zmq_context_end::operator()(void* context) const {
  zmq_ctx_term(context);
}

int high_water_mark(int64_t capture_rate, int32_t advance) {
  if (capture_rate <= 0 || advance <= 0) return 1000;
  return static_cast<int>(
      std::ceil(HIGH_WATER_SECONDS * static_cast<double>(capture_rate) / advance));
}

std::string bind_publishing(zmq_publishing& p, const std::vector<published_channel>& wanted,
                            int64_t capture_rate) {
  if (wanted.empty()) return "";
  dsp::bank_layout layout;
  dsp::design_bank_layout(layout, capture_rate, false);
  const int hwm = high_water_mark(capture_rate, layout.advance);
  p.context.reset(zmq_ctx_new());
  if (!p.context) return "No ZeroMQ context: " + zmq_reason() + "\n";
  for (const published_channel& w : wanted) {
    auto c = std::make_shared<zmq_channel>();
    c->wanted = w;
    c->socket.reset(zmq_socket(p.context.get(), ZMQ_PUB));
    // The options are set before the bind because the high-water mark applies only to later binds.
    const int linger = 0;
    std::string failed;
    if (!c->socket) {
      failed = "no socket";
    } else if (zmq_setsockopt(c->socket.get(), ZMQ_LINGER, &linger, sizeof linger) != 0 ||
               zmq_setsockopt(c->socket.get(), ZMQ_SNDHWM, &hwm, sizeof hwm) != 0) {
      failed = "its options";
    } else if (zmq_bind(c->socket.get(), w.endpoint.c_str()) != 0) {
      failed = "binding " + w.endpoint;
    }
    if (!failed.empty()) {
      // Taken before the cleanup, whose own ZeroMQ calls could change the error.
      const std::string reason = zmq_reason();
      c.reset();
      p.channels.clear();
      p.context.reset();
      return "Cannot publish -z " + w.text + " (" + failed + "): " + reason + ".\n";
    }
    // A wildcard port (tcp://127.0.0.1:*) is chosen by the system: say which.
    char bound[256] = "";
    size_t length = sizeof bound;
    if (zmq_getsockopt(c->socket.get(), ZMQ_LAST_ENDPOINT, bound, &length) == 0 && bound[0])
      c->endpoint = bound;
    else
      c->endpoint = w.endpoint;
    p.channels.push_back(std::move(c));
  }
  return "";
}

bool design_publishing(zmq_publishing& p, const capture_band& band,
                       const dsp::bank_layout& layout) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : p.channels) {
    // Signed: 100,300,000 Hz wanted around a centre of 100,000,000 gives +300,000, and a channel
    // below the centre is negative.
    c->centre_offset = c->wanted.frequency - band.centre;
    if (!dsp::design_channel(c->channel, layout, c->centre_offset, c->wanted.rate)) {
      log_err("No channel of the bank for -z %s.\n", c->wanted.text.c_str());
      return false;
    }
    c->reported_at = now;
    log_out("publishing %lld Hz at %lld S/s on %s\n", static_cast<long long>(c->wanted.frequency),
            static_cast<long long>(c->wanted.rate), c->endpoint.c_str());
  }
  return true;
}

void zmq_channel::run_block(const dsp::spectrum_block& block) {
  items.clear();
  dsp::run_channel(channel, block, items);
  // A block may yield no whole item; then no message goes out and no counter moves.
  if (items.empty()) return;
  // Never waits: a PUB socket drops what a subscriber's queue cannot hold,
  // and anything it refuses outright is counted.
  if (zmq_send(socket.get(), items.data(), items.size() * sizeof(dsp::cf32), ZMQ_DONTWAIT) < 0) {
    ++refused;
    return;
  }
  // Counts messages, while the next counter adds complex items: a 512-item message adds 1 here and
  // 512 there.
  ++published;
  items_published += items.size();
}

member_summary zmq_channel::summary() const {
  return {"published", endpoint, wanted.frequency, wanted.rate};
}

void report_publishing(zmq_publishing& p, std::chrono::steady_clock::time_point now, bool final) {
  for (const auto& c : p.channels) {
    if (final) {
      report_line(*c, "in all");
    } else if (now - c->reported_at >= REPORT_EVERY) {
      report_line(*c, "so far");
      // The next minute runs from this report: one printed 75 s after the last puts the next at
      // 135 s or later.
      c->reported_at = now;
    }
  }
}

void end_publishing(zmq_publishing& p) {
  // Drops only this list's references; a channel still shared elsewhere keeps its socket open, and
  // ending the context would then block.
  p.channels.clear();
  p.context.reset();
}

}  // namespace quenna
