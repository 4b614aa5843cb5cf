// quenna -w: the live page over HTTP and WebSocket, on one I/O thread for all
// pages. GET / is the page, GET /ws its live connection; anything else 404,
// other methods 405. The HTTP and WebSocket library stays inside
// web_server.cpp (it compiles slowly).
#pragma once

#include <memory>
#include <string>

#include "channel_service.h"
#include "settings.h"

namespace quenna {

struct web_state;

struct web_server {
  std::unique_ptr<web_state> state;
  web_server();
  ~web_server();
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;
};

// Binds and listens at -w's address; the reason when it cannot ("" when it
// can). Nothing is served before start_web_server.
std::string open_web_server(web_server& w, const server_settings& s);

// Serves the page from the service's capture: the spectrum rows join the
// service now, the I/O thread starts. False when the rows cannot be laid out.
bool start_web_server(web_server& w, channel_service& service, const server_settings& s);

// Closes every page and ends the I/O thread; the members it made are
// finished. The record must outlive the service's threads (stop_service).
void stop_web_server(web_server& w);

}  // namespace quenna
