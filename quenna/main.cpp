// quenna: serves the radio's I/Q stream to one TCP client at a time.
#include <csignal>
#include <cstdio>
#include <string>

#include "common/ending_signals.h"
#include "common/standard_descriptors.h"
#include "connections.h"
#include "log.h"
#include "radio.h"
#include "settings.h"

int main(int argc, char** argv) {
  // Before any socket is opened: messages must never go into a client's stream.
  common::hold_closed_standard_descriptors();
  // A reader of the output that goes away must end the logging, not the
  // server: writes to it then fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  common::block_ending_signals();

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
  const common::ending_signals signals(
      interrupts.work, [&](int signal_number) { on_ending_signal(interrupts, signal_number); });
  // A service whose command line has a mistake the radio refuses must not
  // serve other settings than those asked for.
  if (const std::string refused = quenna::radio_configure(radio, parsed.settings);
      !refused.empty()) {
    quenna::log_err("%s", refused.c_str());
    quenna::radio_close(radio);
    return 1;
  }
  return quenna::run_listener(parsed.settings, radio, interrupts);
}
