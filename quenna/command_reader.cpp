// The thread that reads the client's command frames and applies them.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "commands.h"
#include "conversion.h"
#include "log.h"
#include "radio.h"
#include "server_state.h"

namespace quenna {

void comm_thread() {
  frame_assembly frame;
  for (;;) {
    while (frame_remaining(frame) > 0) {
      const int fd = client_socket;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) != 0) {
        // The socket blocks (for the sender's sake): this receive must not.
        const ssize_t got = recv(fd, frame_space(frame), frame_remaining(frame), MSG_DONTWAIT);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          log_error("comm recv socket error");
          reset_radio();
          comm_finished = 1;
          return;
        }
        if (do_exit) {
          log_out("do exit\n");
          comm_finished = 1;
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
      } else if (do_exit) {
        log_out("comm recv bye\n");
        reset_radio();
        comm_finished = 1;
        return;
      }
    }
    const command_effect effect = interpret_command(take_frame(frame), conversion_enabled());
    log_out_text(effect.message);
    if (!effect.warning.empty()) log_err("%s", effect.warning.c_str());
    radio_apply(effect.actions);
  }
}

}  // namespace quenna
