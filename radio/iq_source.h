// Where the programs' I/Q samples come from: a radio on this machine (the
// HackRF source) or a server of the dongle protocol (the network source;
// radio/open_source.h picks one from a device text). The programs
// code against this interface and never see a driver library's header.
//
// An abstract class rather than a struct of functions: the source is chosen
// at run time (-d, or a server's address), each kind holds state of its own
// (a device handle and the library's stream thread; a socket and a reader
// thread), and a virtual destructor ends either properly. The dispatch costs
// one indirect call per control call or per block, never per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace radio {

// Result codes. Every call returns one: 0 is success, a failure is negative.
// The HackRF source returns the library's own codes unchanged (-5 "HackRF not
// found", -1000 "USB error", -1003 "streaming stopped", ...), so a program
// prints what it printed before; the layer's own codes lie below the
// library's range.
constexpr int SUCCESS = 0;
// is_streaming: the stream runs (the library's HACKRF_TRUE).
constexpr int STREAMING = 1;
// A call that needs an open source on one that is not open: nothing was
// asked of the library.
constexpr int NOT_OPEN = -10001;
// open: -d names no radio, or the end of more than one serial number; the
// refusal text says which.
constexpr int NO_MATCH = -10002;
// The source cannot do this (a network source has no explicit tuning).
constexpr int UNSUPPORTED = -10003;

// A server of the dongle protocol (radio/network_source.h). Failures of open;
// the refusal text names the server, its port and the system's reason.
constexpr int BAD_ADDRESS = -10010;  // the text is not tcp:HOST:PORT
// The name resolves to no address (not HOST_NOT_FOUND: <netdb.h> takes that
// name for a macro).
constexpr int UNKNOWN_HOST = -10011;
constexpr int CONNECTION_REFUSED = -10012;  // nothing listens at that port
constexpr int CONNECT_FAILED = -10013;      // any other reason (unreachable, ...)
// No connection, no complete header or a command not taken within the time.
constexpr int SERVER_TIMEOUT = -10014;
// The server sent no "RTL0" header, or closed the connection within it.
constexpr int BAD_HEADER = -10015;
// Why a server's stream ended (is_streaming), and why a command then fails.
constexpr int SERVER_CLOSED = -10020;
// A socket error (a reset, ...); also from open when it ends the header.
constexpr int CONNECTION_ERROR = -10021;
constexpr int NO_SAMPLES = -10022;      // none for the sample timeout (5 s)
constexpr int STREAM_STOPPED = -10023;  // by stop or by the callback's result
constexpr int NOT_STARTED = -10024;     // open, and no start since
// A value that the protocol's 32-bit parameter cannot carry (a frequency
// from 2^32 Hz, a negative rate): nothing was sent.
constexpr int OUT_OF_RANGE = -10025;

// The name of any code above or of the library: the library's own text for
// its codes ("USB error"), "unknown error code" for a code nobody gives.
const char* error_name(int code);

enum class sample_format : uint8_t {
  signed8,    // two's complement, as the HackRF delivers them
  unsigned8,  // offset by 128, as a dongle server sends them
};

// One block as the source delivered it: interleaved I, Q bytes. length is
// what the transfer holds (0 for an empty one, never beyond its buffer);
// bytes is valid only during the callback.
struct iq_block {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  sample_format format = sample_format::signed8;
};

// Runs on the source's own thread, once per block, never two at once. Its
// result goes back to the source unchanged: 0 asks for the next block, any
// other value ends the stream (is_streaming then reports it stopped).
using block_callback = std::function<int(const iq_block&)>;

// The path of an explicit tuning (the HackRF's rf_path_filter).
enum class rf_path : uint8_t { bypass = 0, low_pass = 1, high_pass = 2 };

// Threads: open, reopen and close must not run while any other call on the
// same source runs (a program that resets from another thread serialises
// them, as with a reader-writer lock). Every other call may be made from any
// thread while the source is open, stop and is_streaming also while the
// stream runs and from the callback itself.
class iq_source {
 public:
  virtual ~iq_source() = default;

  // What the blocks hold; fixed for the source's life.
  virtual sample_format format() const = 0;

  // Starts the driver library the source needs (every open needs it) and ends
  // it again; a source without one returns SUCCESS. Starting twice is
  // harmless; ending fails while a source is open.
  virtual int start_library() = 0;
  virtual int end_library() = 0;

  // Opens what name names (for a HackRF, -d's text: "" for the first radio
  // the library finds, an index or the end of a serial number). With
  // NO_MATCH, refusal holds the line to print; it is empty otherwise (a
  // network source fills it for every failure). The choice is kept for
  // reopen, also when the open itself failed.
  virtual int open(const std::string& name, std::string& refusal) = 0;
  // The same radio again after a connection: stops and closes it if open,
  // pauses 1 ms, starts the library and opens the chosen radio once more
  // (before any open: the first radio). Returns the open's result.
  virtual int reopen() = 0;
  // Closes it; the handle is gone afterwards even when the library reports a
  // failure. Never from the callback.
  virtual int close() = 0;
  virtual bool is_open() const = 0;

  // The board and its firmware, as separate calls so that a program can say
  // which one failed.
  virtual int read_board_id(uint8_t& id) = 0;
  virtual const char* board_name(uint8_t id) const = 0;
  virtual int read_firmware(std::string& version) = 0;

  virtual int set_frequency(uint64_t hz) = 0;
  // An intermediate frequency, a local oscillator and the path between them.
  virtual int set_frequency_explicit(uint64_t if_hz, uint64_t lo_hz, rf_path path) = 0;
  virtual int set_sample_rate(double samples_per_second) = 0;
  virtual int set_lna_gain(uint32_t db) = 0;
  virtual int set_vga_gain(uint32_t db) = 0;
  virtual int set_amp_enable(uint8_t on) = 0;

  // Streams until stop, close, or a non-zero callback result. Starting a
  // source that streams fails (the library's BUSY) and keeps the running
  // stream and its callback.
  virtual int start(block_callback on_block) = 0;
  // From another thread, returns once the callback no longer runs; from the
  // callback, only marks the stream stopped (no callback follows).
  virtual int stop() = 0;
  // STREAMING while it runs; otherwise the source's code for why not (for the
  // HackRF: -1002 never started, -1003 ended by itself, -1004 stopped).
  virtual int is_streaming() = 0;
};

}  // namespace radio
