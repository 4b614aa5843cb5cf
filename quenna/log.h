// Everything the server prints once it runs goes through here, so that a reader
// of standard output or standard error that is slow, stalled or gone never holds
// up or ends the server. Lines wait in a small buffer per stream that one writer
// thread empties; what does not fit is dropped, and once the reader has caught
// up one line says how many were lost. A stream whose reader has gone is given
// up; the server carries on without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quenna {

// Per stream. A connection's whole trace (502 depth lines, commands) fits many
// times over; a reader stalled for good costs no more than this.
constexpr size_t LOG_BUFFER_BYTES = 64 * 1024;
// How long the last lines may take at shutdown before they are given up.
constexpr std::chrono::milliseconds LOG_STOP_PATIENCE{1000};

// Lines logged before the start wait for it.
void log_start();
// Writes what is still queued, waiting at most LOG_STOP_PATIENCE for a slow
// reader, and ends the writer thread.
void log_stop();

// Starts the writer for as long as it lives; every exit path of main stops it.
struct log_session {
  log_session() { log_start(); }
  ~log_session() { log_stop(); }
  log_session(const log_session&) = delete;
  log_session& operator=(const log_session&) = delete;
};

// Whole lines, formatted like printf; never block on the stream.
void log_out(const char* format, ...) __attribute__((format(printf, 1, 2)));  // standard output
void log_err(const char* format, ...) __attribute__((format(printf, 1, 2)));  // standard error
void log_out_text(std::string_view text);
// perror's form on standard error: the text, ": " and the description of errno.
void log_error(const char* what);

}  // namespace quenna
