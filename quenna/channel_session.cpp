#include "channel_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "log.h"

namespace quenna {

namespace {

// What the page and the logs show of the client: its channel as applied.
void show(channel_client& c) {
  c.shown.centre_hz = c.band.centre + c.applied.centre_offset;
  c.shown.rate = c.applied.rate;
}

using clock = std::chrono::steady_clock;

// The gain's scale from the bank's values (units of 1/128 of full scale) to bytes.
// 20 ms of the stream, at most 64 KiB: few wake-ups, and little delay.
size_t wake_bytes_for(int64_t rate) {
  return std::clamp<size_t>(static_cast<size_t>(rate) * 2 / 50, 2, 64 * 1024) & ~size_t{1};
}

float scale_for(int32_t gain_tenths) {
  return static_cast<float>(128.0 * std::pow(10.0, gain_tenths / 200.0));
}

void apply_request(channel_client& c) {
  channel_tuning want;
  {
    std::lock_guard lock(c.request_lock);
    if (!c.request_pending) return;
    want = c.request;
    c.request_pending = false;
  }
  const bool fits = channel_fits(c.band, want);
  if (want.rate != c.channel.rate) {
    // A channel that does not fit keeps running where it last fitted (or at
    // the centre), so its count of samples, silent or not, runs on.
    channel_tuning at = want;
    if (!fits) at.centre_offset = c.channel.centre_hz;
    if (!channel_fits(c.band, at)) at.centre_offset = 0;
    if (dsp::retune_channel(c.channel, at.centre_offset, want.rate)) {
      std::lock_guard lock(c.queue_lock);
      ring_resize(c.queue, queue_capacity_for(want.rate));
      c.wake_bytes = wake_bytes_for(want.rate);
    }
  } else if (fits && want.centre_offset != c.channel.centre_hz) {
    dsp::retune_channel(c.channel, want.centre_offset, want.rate);
  }
  c.silent = !fits;
  c.scale = scale_for(want.gain_tenths);
  c.applied = want;
  show(c);
}

}  // namespace

bool prepare_client(channel_client& c, const dsp::bank_layout& layout) {
  c.applied = first_tuning(c.band);
  show(c);
  if (!dsp::design_channel(c.channel, layout, c.applied.centre_offset, c.applied.rate))
    return false;
  c.scale = scale_for(0);
  ring_resize(c.queue, queue_capacity_for(c.applied.rate));
  c.wake_bytes = wake_bytes_for(c.applied.rate);
  return true;
}

void end_client(channel_client& c, std::string_view reason) {
  {
    std::lock_guard lock(c.queue_lock);
    if (c.end_reason.empty()) c.end_reason = reason;
    c.ending = 1;
  }
  c.queue_ready.notify_all();
}

void channel_client::run_block(const dsp::spectrum_block& block) {
  run_client_block(*this, block);
}

member_summary channel_client::summary() const {
  return {"client", peer, shown.centre_hz.load(), shown.rate.load()};
}

void run_client_block(channel_client& c, const dsp::spectrum_block& block) {
  if (c.ending) return;
  apply_request(c);
  c.samples.clear();
  dsp::run_channel(c.channel, block, c.samples);
  const size_t n = c.samples.size();
  if (n == 0) return;
  c.bytes.resize(2 * n);
  if (c.silent) {
    // Zero in the clients' unsigned bytes.
    std::memset(c.bytes.data(), 128, c.bytes.size());
  } else {
    dsp::convert_to_u8(c.samples.data(), n, c.scale, c.bytes.data());
  }
  uint64_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard lock(c.queue_lock);
    ring_push(c.queue, c.bytes.data(), c.bytes.size());
    dropped = c.queue.dropped;
    wake = c.queue.size >= c.wake_bytes;
  }
  if (wake) c.queue_ready.notify_one();
  const auto now = clock::now();
  if (dropped > c.drops_said && now - c.last_drop_line >= std::chrono::seconds(1)) {
    log_out("client %s reads slower than its stream: %llu samples dropped so far\n", c.peer.c_str(),
            static_cast<unsigned long long>(dropped / 2));
    c.drops_said = dropped;
    c.last_drop_line = now;
  }
}

void client_sender(channel_client& c) {
  // Small, so 64 clients' buffers stay within a few MiB.
  constexpr size_t BATCH = 64 * 1024;
  std::vector<uint8_t> batch(BATCH);
  for (;;) {
    size_t length = 0;
    {
      std::unique_lock lock(c.queue_lock);
      const bool woken = c.queue_ready.wait_for(lock, std::chrono::seconds(5),
                                                [&] { return c.ending || c.queue.size > 0; });
      if (c.ending) return;
      if (!woken) {
        lock.unlock();
        log_out("client %s: no samples for 5 seconds\n", c.peer.c_str());
        end_client(c, "no samples from the radio for 5 seconds");
        return;
      }
      length = ring_take(c.queue, batch.data(), BATCH);
    }
    size_t offset = 0;
    while (offset < length) {
      // The socket blocks for at most a second (SO_SNDTIMEO), so the end of
      // the session is noticed while a client does not read.
      const ssize_t sent = send(c.socket, batch.data() + offset, length - offset, MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end_client(c, "the client went away");
        return;
      }
      if (c.ending) return;
      if (sent > 0) offset += static_cast<size_t>(sent);
    }
  }
}

void client_reader(channel_client& c) {
  frame_assembly frame;
  channel_tuning tuning = c.applied;  // the reader's own copy of what was asked
  for (;;) {
    while (frame_remaining(frame) > 0) {
      if (c.ending) return;
      pollfd p{c.socket, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t got = recv(c.socket, frame_space(frame), frame_remaining(frame), MSG_DONTWAIT);
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end_client(c, "the client went away");
        return;
      }
      if (got > 0) {
        frame_received(frame, static_cast<size_t>(got));
      } else if (got == 0) {
        // The client closed its side; it may still read, so the sender
        // finds out whether it has gone. Meanwhile no spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const channel_effect e = interpret_channel_command(take_frame(frame), c.band, c.peer, tuning);
    log_out_text(e.message);
    if (!e.warning.empty()) log_err("%s", e.warning.c_str());
    if (e.changed) {
      std::lock_guard lock(c.request_lock);
      c.request = tuning;
      c.request_pending = true;
    }
  }
}

}  // namespace quenna
