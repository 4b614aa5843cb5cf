// A server of the dongle protocol behind the I/Q source interface: a TCP
// connection that starts with a 12-byte header ("RTL0", tuner type and gain
// count, both 32-bit big-endian), then carries the server's unsigned I/Q bytes
// one way and 5-byte commands (a code, a 32-bit big-endian parameter) the
// other. The protocol acknowledges no command: a call returns once its frame
// is handed to the kernel, not once the server acted on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "radio/iq_source.h"

namespace radio {

// What "tcp:HOST:PORT" names. host is a name or an address without brackets;
// bracketed marks a "[...]" host, which must be a numeric (IPv6) address.
struct server_address {
  std::string host;
  uint16_t port = 0;
  bool bracketed = false;
};

// Whether a device text asks for a server rather than a local radio.
bool names_server(const std::string& device);

// Reads "tcp:HOST:PORT": HOST a name or an IPv4 address, an IPv6 address in
// brackets ("tcp:[::1]:1234"), PORT 1 to 65535 in decimal digits. On a
// malformed text, returns false and why holds one line for standard error,
// with its newline.
bool parse_server_address(const std::string& text, server_address& out, std::string& why);

// "HOST:PORT" as messages show it ("[::1]:1234" for a bracketed host).
std::string address_text(const server_address& a);

// Every wait of the source is bounded. The defaults are what a program uses;
// tests shorten them.
struct network_timeouts {
  // Each address the name resolves to gets this long to accept the
  // connection. (The name's lookup itself is bounded by the system's
  // resolver, not here.)
  std::chrono::milliseconds connect{5000};
  // From the connection to the header's last byte.
  std::chrono::milliseconds header{5000};
  // A running stream that receives no byte for this long ends (NO_SAMPLES).
  std::chrono::milliseconds samples{5000};
  // A command frame that the kernel cannot take for this long fails.
  std::chrono::milliseconds command{5000};
};

// The calls and what goes to the server:
//   start_library, end_library   nothing (SUCCESS)
//   open("tcp:HOST:PORT")        resolve, connect, read and check the header
//   reopen                       close if open, then connect to the same
//                                server again (NOT_OPEN before any open)
//   close                        stops the stream, closes the connection
//   set_frequency                0x01, Hz (OUT_OF_RANGE from 2^32 Hz)
//   set_sample_rate              0x02, the rate rounded to whole samples/s
//   set_vga_gain                 0xB1, dB
//   set_lna_gain                 0xB2, dB
//   set_amp_enable               0xB0, 0 or 1 as given
//   read_board_id, read_firmware, set_frequency_explicit   UNSUPPORTED
//   start, stop, is_streaming    the reader thread (below)
// The gain codes are the ones quenna reads as the HackRF's own gains; another
// server may read them differently or not at all, so a program sends them only
// when the user asked for a gain. A command after the connection ended returns
// the end's code (SERVER_CLOSED, CONNECTION_ERROR) and sends nothing.
//
// The stream: start runs a thread that hands on the bytes as they arrive, in
// blocks of at most BLOCK_BYTES, always whole I/Q pairs (an odd byte waits for
// the next receive; one left when the connection ends is dropped). is_streaming
// is STREAMING while it runs; NOT_STARTED before the first start;
// SERVER_CLOSED, CONNECTION_ERROR or NO_SAMPLES once the stream ended by
// itself; STREAM_STOPPED after stop or a non-zero callback result. The first
// of these reasons stays. After NO_SAMPLES or a stop the connection is still
// open and start may run again; after SERVER_CLOSED or CONNECTION_ERROR it is
// dead and start returns that code. A second start while one runs returns the
// library's BUSY (-6), as the HackRF source does.
//
// Threads: as the interface says. stop and is_streaming may be called from the
// callback, and so may the commands (a scanner retunes from there); close and
// the destructor must not be. Two commands from two threads never mix their
// bytes.
class network_source final : public iq_source {
 public:
  static constexpr size_t BLOCK_BYTES = 64 * 1024;

  explicit network_source(network_timeouts timeouts = {});
  ~network_source() override;  // closes the connection, ending the stream first
  network_source(const network_source&) = delete;
  network_source& operator=(const network_source&) = delete;

  sample_format format() const override { return sample_format::unsigned8; }

  int start_library() override { return SUCCESS; }
  int end_library() override { return SUCCESS; }

  int open(const std::string& name, std::string& refusal) override;
  int reopen() override;
  int close() override;
  bool is_open() const override { return socket_ >= 0; }

  int read_board_id(uint8_t& id) override;
  const char* board_name(uint8_t id) const override;
  int read_firmware(std::string& version) override;

  int set_frequency(uint64_t hz) override;
  int set_frequency_explicit(uint64_t if_hz, uint64_t lo_hz, rf_path path) override;
  int set_sample_rate(double samples_per_second) override;
  int set_lna_gain(uint32_t db) override;
  int set_vga_gain(uint32_t db) override;
  int set_amp_enable(uint8_t on) override;

  int start(block_callback on_block) override;
  int stop() override;
  int is_streaming() override;

  // The header's fields as the server sent them (quenna: 1 and 5); 0 before
  // the first open that got a header.
  uint32_t tuner_type() const { return tuner_type_; }
  uint32_t gain_count() const { return gain_count_; }
  // The server chosen by the last open, for messages: "HOST:PORT".
  std::string server() const { return address_text(address_); }

  // One line (with its newline) on the latest failure: an open's or reopen's
  // refusal, why the stream ended (not for a stop), or why a command failed.
  // It names the server and the system's reason: "The server
  // 127.0.0.1:1234 closed the connection.", "No samples from 127.0.0.1:1234
  // for 5 s.". Empty before any failure.
  std::string last_error() const;

 private:
  int connect_chosen(std::string& refusal);
  int send_command(uint8_t code, uint32_t param, const char* what);
  void read_stream(block_callback on_block);
  // Ends a running stream for the reason given (the first reason stays).
  void end_stream(int code, const std::string& text);
  void set_error(const std::string& text);
  void close_descriptors();

  const network_timeouts timeouts_;
  server_address address_;
  bool chosen_ = false;
  uint32_t tuner_type_ = 0;
  uint32_t gain_count_ = 0;

  // Set by open and reset by close, which never run beside another call.
  int socket_ = -1;
  int wake_ = -1;  // an eventfd that stop writes to end the reader's wait

  std::atomic<int> state_{NOT_STARTED};  // what is_streaming reports
  std::atomic<int> dead_{SUCCESS};       // SERVER_CLOSED or CONNECTION_ERROR once ended
  std::atomic<bool> stop_asked_{false};
  // The odd byte a stream left for the next one; the reader's own between
  // open and the join that ends it.
  bool carried_ = false;
  uint8_t carried_byte_ = 0;
  std::thread reader_;
  std::mutex control_lock_;  // start, stop and the reader's handle
  std::mutex send_lock_;     // one command frame at a time
  mutable std::mutex error_lock_;
  std::string error_;
};

}  // namespace radio
