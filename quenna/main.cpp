// quenna: serves the radio's I/Q stream to one TCP client at a time.
#include <cstdio>

#include "connections.h"
#include "radio.h"
#include "settings.h"

int main(int argc, char** argv) {
  // Line-buffered, so a reader of the trace sees each line as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quenna::block_interrupt();

  const quenna::parse_result parsed = quenna::parse_command_line(argc, argv);
  if (!parsed.run) {
    std::fputs(parsed.out_text.c_str(), stdout);
    std::fputs(parsed.err_text.c_str(), stderr);
    return parsed.exit_status;
  }
  if (parsed.list_devices) return quenna::radio_list_devices();
  if (int status = quenna::radio_open_and_report(parsed.settings)) return status;
  quenna::start_interrupt_handler();
  quenna::radio_configure(parsed.settings);
  const int status = quenna::run_listener(parsed.settings);
  quenna::stop_interrupt_handler();
  return status;
}
