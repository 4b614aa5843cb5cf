// The thread that reads the client's command frames and applies them.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "commands.h"
#include "log.h"
#include "radio.h"
#include "session.h"

namespace quenna {

void comm_thread(session& s) {
  frame_assembly frame;
  for (;;) {
    while (frame_remaining(frame) > 0) {
      const int fd = s.socket;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) != 0) {
        // The socket blocks (for the sender's sake): this receive must not.
        const ssize_t got = recv(fd, frame_space(frame), frame_remaining(frame), MSG_DONTWAIT);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          log_error("comm recv socket error");
          end_session(s, "the client went away");
          s.comm_finished = 1;
          return;
        }
        if (s.ending) {
          log_out("do exit\n");
          s.comm_finished = 1;
          return;
        }
        if (got > 0) {
          frame_received(frame, static_cast<size_t>(got));
        } else if (got == 0) {
          // The peer closed its side: the socket stays readable and every
          // receive returns 0 until the connection ends, so pause rather than
          // spin a core meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else if (s.ending) {
        log_out("comm recv bye\n");
        end_session(s, "the connection was ending");
        s.comm_finished = 1;
        return;
      }
    }
    const command_effect effect = interpret_command(take_frame(frame), s.radio->conversion.enabled);
    log_out_text(effect.message);
    if (!effect.warning.empty()) log_err("%s", effect.warning.c_str());
    radio_apply(*s.radio, effect.actions);
  }
}

}  // namespace quenna
