// quenna: serves the radio's I/Q stream to one TCP client at a time.
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "connections.h"
#include "log.h"
#include "radio.h"
#include "settings.h"

namespace {

// A standard descriptor the caller left closed would be taken by the next
// socket opened, and messages would go into a client's stream: /dev/null
// holds its place instead.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  // A reader of the output that goes away must end the logging, not the
  // server: writes to it then fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  quenna::block_interrupt();

  const quenna::parse_result parsed = quenna::parse_command_line(argc, argv);
  if (!parsed.run) {
    std::fputs(parsed.out_text.c_str(), stdout);
    std::fputs(parsed.err_text.c_str(), stderr);
    return parsed.exit_status;
  }
  if (parsed.list_devices) return quenna::radio_list_devices();
  // After the signal mask is set, so the writer thread inherits it.
  const quenna::log_session logging;
  quenna::radio_state radio;
  radio.conversion.enabled = parsed.settings.convert_rates;
  if (int status = quenna::radio_open_and_report(radio, parsed.settings)) return status;
  quenna::interrupt_control interrupts;
  quenna::start_interrupt_handler(interrupts);
  // A service whose command line has a mistake the radio refuses must not
  // serve other settings than those asked for.
  if (const std::string refused = quenna::radio_configure(radio, parsed.settings);
      !refused.empty()) {
    quenna::log_err("%s", refused.c_str());
    quenna::stop_interrupt_handler(interrupts);
    quenna::radio_close(radio);
    return 1;
  }
  const int status = quenna::run_listener(parsed.settings, radio, interrupts);
  quenna::stop_interrupt_handler(interrupts);
  return status;
}
