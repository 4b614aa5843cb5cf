/*
 * Serves the live page over HTTP and, at /ws, the WebSocket that carries controls in and rows,
 * audio and state messages out. One thread runs the I/O loop and owns all connection state; frames
 * made on the capture's threads are posted to it. A connection begins as an http_session and, on
 * an upgrade, hands its socket and its place in the count to a page_session. Each page has one
 * queue with one write in flight, and limits of its own, so a slow page loses its own frames only.
 * The calls go in order: open_web_server, start_web_server, stop_web_server.
 */
#include "web_server.h"

#include <sys/resource.h>

// Before Asio, whose coroutine header uses std::exchange without it.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <thread>

#include "log.h"
#include "web_control.h"
#include "web_members.h"
#include "web_page.h"

namespace quenna {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {

// Open connections (HTTP and pages together); more are closed at once.
constexpr size_t MAX_CONNECTIONS = 64;
// Frames a page may have waiting before new ones are dropped for it: about
// a quarter of a second of rows, a second of audio.
constexpr size_t MAX_QUEUED_ROWS = 4;
// At 25 frames a second this is one second of sound.
constexpr size_t MAX_QUEUED_AUDIO = 25;
// Text messages waiting: a page that lets this many pile up is stuck.
constexpr size_t MAX_QUEUED_TEXT = 64;
// A page is closed after this many refused controls, or more than this many
// messages within one second.
constexpr int MAX_REFUSALS = 10;
constexpr size_t MAX_MESSAGES_PER_SECOND = 50;
// Covers the wait for each request, so an idle kept-alive connection also ends after it.
constexpr auto HTTP_TIMEOUT = std::chrono::seconds(30);
// The status goes out on every second tick, so a change here changes its interval too.
constexpr auto STATE_EVERY = std::chrono::milliseconds(500);

struct page_session;

}  // namespace

struct web_state {
  // Declared first because the acceptor and timer are built on it. It is therefore destroyed last,
  // and handlers still in it go after the other members.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer state_timer{io};
  std::thread thread;
  std::string address;  // "A:P", for the lines
  // Not owned; set by start_web_server, and it must outlive the running server.
  channel_service* service = nullptr;
  server_settings settings;
  std::shared_ptr<spectrum_member> spectrum;
  // The I/O thread only.
  std::list<std::weak_ptr<page_session>> pages;
  size_t connections = 0;
  std::string channels_text;  // the latest channels message
  std::string status_text;
  int ticks = 0;
  // With cpu_seconds, the previous reading that make_status measures the next load from.
  clock::time_point cpu_at;
  double cpu_seconds = 0;
};

namespace {

// Gives "?" once the peer is gone, which is why page_session asks once at the start and keeps the
// text.
std::string peer_of(const tcp::socket& s) {
  beast::error_code ec;
  const tcp::endpoint e = s.remote_endpoint(ec);
  if (ec) return "?";
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// User and system time of all the process's threads together.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// One of binary and text is set, by kind. The shared pointers let many pages queue the same row
// without copying it.
struct outgoing {
  enum class kind { row, audio, text } what;
  shared_frame binary;
  std::shared_ptr<const std::string> text;
};

// One page's WebSocket. No list keeps it alive: each pending operation holds a shared pointer to
// it, and server.pages only a weak one. It goes from open to closing (optional, when the server
// ends it) to closed, which finish sets once.
struct page_session : std::enable_shared_from_this<page_session> {
  web_state& server;
  websocket::stream<beast::tcp_stream> ws;
  std::string peer;
  beast::flat_buffer buffer;
  std::deque<outgoing> queue;
  size_t rows_queued = 0, audio_queued = 0, text_queued = 0;
  uint64_t rows_dropped = 0, audio_dropped = 0;
  bool writing = false;
  bool closing = false;  // no more reads or frames; the close follows the write in flight
  bool closed = false;
  std::string close_reason;
  int refusals = 0;
  std::deque<clock::time_point> recent;  // messages of the last second
  listening_state state;
  std::shared_ptr<web_listener> listener;

  page_session(web_state& s, tcp::socket socket)
      : server(s), ws(std::move(socket)), peer(peer_of(beast::get_lowest_layer(ws).socket())) {}

  ~page_session() {
    // Touches the listener alone, as the server's other members may already be gone when a
    // leftover handler releases the page.
    if (listener) listener->done = true;
  }

  void start(http::request<http::string_body> request) {
    // Sets the handshake and idle timeouts and the pings that find a dead peer.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(CONTROL_MAX_BYTES);
    ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish("the WebSocket handshake failed: " + ec.message());
      // Listed only after the handshake, so each_page never sends to a page that cannot take
      // messages yet. The two stored texts give it the current state without waiting for a tick.
      self->server.pages.push_back(self);
      log_out("page %s connected\n", self->peer.c_str());
      self->send_text(self->server.status_text);
      self->send_text(self->server.channels_text);
      self->read();
    });
  }

  void read() {
    // One read at a time: on_read starts the next after it has emptied the buffer.
    ws.async_read(buffer,
                  [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) return finish("it closed the connection");
      if (ec == websocket::error::message_too_big) return finish("a message over 4096 bytes");
      return finish(ec.message());
    }
    if (closing) return;
    const auto now = clock::now();
    // A sliding window: times a second old or more leave at the front, and the 51st message inside
    // one second closes the page.
    recent.push_back(now);
    while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1)) recent.pop_front();
    if (recent.size() > MAX_MESSAGES_PER_SECOND) {
      return close_page("more than 50 messages a second");
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!ws.got_text()) {
      refuse("a binary message");
    } else {
      handle(text);
    }
    // Ten refusals are answered; the eleventh closes the page.
    if (refusals > MAX_REFUSALS) return close_page("more than 10 refused messages");
    read();
  }

  void refuse(const std::string& why) {
    ++refusals;
    log_out("page %s: refused a control: %s\n", peer.c_str(), why.c_str());
    send_text(error_json(why));
  }

  void handle(const std::string& text) {
    const control_reading r = read_control(text);
    if (!r.ok) return refuse(r.refusal);
    const capture_band band{server.settings.frequency, server.settings.sample_rate};
    if (std::string why = apply_control(state, r.message, band); !why.empty()) return refuse(why);
    // A stop gets no reply. The flag is how the service learns the listener is finished, and a
    // later "listen" makes a new one whose sample index starts at 0 again.
    if (!state.on) {
      if (listener) listener->done = true;
      listener.reset();
      return;
    }
    if (!listener) {
      // Everything but the request slot is filled in before service_join, since from then on the
      // service's threads use these fields without a lock.
      listener = std::make_shared<web_listener>();
      listener->band = band;
      listener->layout = server.service->layout;
      listener->address = peer;
      auto* io = &server.io;
      // A strong pointer would form a ring, page to listener to callback to page, and neither
      // would ever be freed.
      std::weak_ptr<page_session> me = shared_from_this();
      listener->deliver = [io, me](shared_frame f) {
        // The callback runs on a capture thread, while the queue belongs to the I/O thread. A page
        // that has gone by then simply fails to lock.
        asio::post(*io, [me, f = std::move(f)]() mutable {
          if (auto p = me.lock()) p->send_frame(outgoing::kind::audio, std::move(f));
        });
      };
      request_listening(*listener, state);
      service_join(*server.service, listener);
    } else {
      request_listening(*listener, state);
    }
    send_text(listening_json(state));
  }

  void send_text(const std::string& text) {
    if (closing || closed) return;
    if (text_queued >= MAX_QUEUED_TEXT) return close_page("it does not read its messages");
    ++text_queued;
    queue.push_back({outgoing::kind::text, nullptr, std::make_shared<const std::string>(text)});
    write();
  }

  // Rows and audio are counted apart, so a backlog of one does not push out the other. A dropped
  // audio frame shows as a jump in the first-sample index, which the listener advances whether or
  // not the frame is sent.
  void send_frame(outgoing::kind k, shared_frame f) {
    if (closing || closed) return;
    size_t& queued = k == outgoing::kind::row ? rows_queued : audio_queued;
    const size_t most = k == outgoing::kind::row ? MAX_QUEUED_ROWS : MAX_QUEUED_AUDIO;
    if (queued >= most) {
      // The page lags: this frame is dropped for it alone.
      ++(k == outgoing::kind::row ? rows_dropped : audio_dropped);
      return;
    }
    ++queued;
    queue.push_back({k, std::move(f), nullptr});
    write();
  }

  void write() {
    // The stream allows one write at a time. on_write calls back here until the queue is empty.
    if (writing || queue.empty() || closed) return;
    writing = true;
    // The item stays at the front until on_write, because the write reads straight from its
    // buffer. Adding at the back of a deque leaves this reference valid.
    const outgoing& o = queue.front();
    ws.text(o.what == outgoing::kind::text);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); };
    if (o.text) {
      ws.async_write(asio::buffer(*o.text), std::move(done));
    } else {
      ws.async_write(asio::buffer(*o.binary), std::move(done));
    }
  }

  void on_write(beast::error_code ec) {
    writing = false;
    const outgoing::kind k = queue.front().what;
    queue.pop_front();
    --(k == outgoing::kind::row     ? rows_queued
       : k == outgoing::kind::audio ? audio_queued
                                    : text_queued);
    if (ec) return finish(ec.message());
    // Frames still queued are left unsent once the page is closing.
    if (closing) return send_close();
    write();
  }

  // A page that breaks the rules: closed with a policy error, alone.
  void close_page(const std::string& why) {
    if (closing || closed) return;
    closing = true;
    close_reason = why;
    log_out("page %s closed: %s\n", peer.c_str(), why.c_str());
    // Otherwise on_write sends the close when the current write ends.
    if (!writing) send_close();
  }

  void send_close() {
    // A WebSocket close reason holds at most 123 bytes, so texts given to close_page must stay
    // short.
    ws.async_close(websocket::close_reason(websocket::close_code::policy_error, close_reason),
                   [self = shared_from_this()](beast::error_code) { self->finish(""); });
  }

  void stop_server() {
    if (closed) return;
    beast::error_code ec;
    // Closing the socket makes the pending operations fail, and their handlers then call finish.
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // The connection is over, however it ended: its listener goes, its count
  // goes; a line unless close_page said one.
  void finish(const std::string& why) {
    // A read and a write can both fail on one broken connection. Only the first gets past here, so
    // the count drops once.
    if (closed) return;
    closed = true;
    if (listener) listener->done = true;
    listener.reset();
    --server.connections;
    if (!closing) log_out("page %s disconnected: %s\n", peer.c_str(), why.c_str());
    if (rows_dropped + audio_dropped > 0) {
      log_out("page %s had %llu rows and %llu audio frames dropped\n", peer.c_str(),
              static_cast<unsigned long long>(rows_dropped),
              static_cast<unsigned long long>(audio_dropped));
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

// One HTTP connection until it asks for the WebSocket or ends. Its count in
// connections goes when it ends (or passes to its page), never in a
// destructor: the I/O loop's own end destroys what is left after the server.
struct http_session : std::enable_shared_from_this<http_session> {
  web_state& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool counted = true;

  http_session(web_state& s, tcp::socket socket) : server(s), stream(std::move(socket)) {}

  // Runs its body once; after a hand-over to a page, counted is false and it does nothing.
  void end() {
    if (!counted) return;
    counted = false;
    --server.connections;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void read() {
    // A parser serves one message, so each request on a kept-alive connection gets a new one. The
    // buffer stays, as it may already hold the start of the next request.
    parser.emplace();
    parser->header_limit(8192);
    parser->body_limit(4096);
    stream.expires_after(HTTP_TIMEOUT);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       // The peer went, timed out or sent no HTTP.
                       if (ec) return self->end();
                       self->on_request(self->parser->release());
                     });
  }

  void on_request(http::request<http::string_body> request) {
    std::string_view target(request.target().data(), request.target().size());
    // The query is ignored: "/ws?x=1" is matched as "/ws". Without a '?' find gives npos and the
    // whole target stays.
    target = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && request.method() == http::verb::get && target == "/ws") {
      // The count is not lowered here, since the connection stays open; page_session::finish does
      // that.
      counted = false;  // the page's now
      // The WebSocket stream has timeouts of its own, and the HTTP deadline must not cut a page
      // off.
      stream.expires_never();
      std::make_shared<page_session>(server, stream.release_socket())->start(std::move(request));
      return;
    }
    // Shared with the completion handler, because the response must live until the write ends.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->keep_alive(request.keep_alive());
    response->set(http::field::server, "quenna");
    if (request.method() != http::verb::get) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "GET");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "Only GET is served here.\n";
    } else if (target == "/") {
      response->result(http::status::ok);
      response->set(http::field::content_type, "text/html; charset=utf-8");
      response->set(http::field::cache_control, "no-store");
      response->body() = std::string(web_page_text());
    } else {
      response->result(http::status::not_found);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "Not found.\n";
    }
    // Sets the Content-Length from the body, so it has to follow the last change to it.
    response->prepare_payload();
    http::async_write(stream, *response,
                      [self = shared_from_this(), response](beast::error_code ec, size_t) {
                        if (ec || !response->keep_alive()) return self->end();
                        self->read();
                      });
  }
};

void accept_next(web_state& w) {
  w.acceptor.async_accept([&w](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the chain here. After another error the next accept is still
    // started.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      if (w.connections >= MAX_CONNECTIONS) {
        log_out("page connection from %s closed at once: %zu connections already\n",
                peer_of(socket).c_str(), w.connections);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        ++w.connections;
        std::make_shared<http_session>(w, std::move(socket))->read();
      }
    }
    accept_next(w);
  });
}

template <typename F>
void each_page(web_state& w, F f) {
  // Entries are removed only here, not by finish, so a page that ends during f does not upset the
  // loop.
  for (auto it = w.pages.begin(); it != w.pages.end();) {
    auto p = it->lock();
    if (!p || p->closed) {
      it = w.pages.erase(it);
      continue;
    }
    f(*p);
    ++it;
  }
}

std::string make_status(web_state& w) {
  const auto now = clock::now();
  const double cpu = process_cpu_seconds();
  const double wall = std::chrono::duration<double>(now - w.cpu_at).count();
  status_figures f;
  f.centre = w.settings.frequency;
  f.rate = w.settings.sample_rate;
  // -g 0 stands for LNA 24, VGA 24; any other value goes to both as it is.
  f.lna = w.settings.gain == 0 ? 24 : w.settings.gain;
  f.vga = w.settings.gain == 0 ? 24 : w.settings.gain;
  f.amp = 1;  // the radio's amplifier is always on
  f.blocks_dropped = service_blocks_lost(*w.service);
  // Half a second of processor time in one second of wall time is 50; two busy cores give 200.
  f.cpu = wall > 0 ? 100 * (cpu - w.cpu_seconds) / wall : 0;
  w.cpu_at = now;
  w.cpu_seconds = cpu;
  return status_json(f);
}

// The state messages: channels whenever they change, status every second.
void tick(web_state& w) {
  // Each run arms the next at its end, so ticks never overlap; cancelling the timer brings an
  // error and ends them.
  w.state_timer.expires_after(STATE_EVERY);
  w.state_timer.async_wait([&w](beast::error_code ec) {
    if (ec) return;
    std::string channels = channels_json(service_members(*w.service));
    // Compared as text, so any visible change in a member counts as a change.
    if (channels != w.channels_text) {
      w.channels_text = std::move(channels);
      each_page(w, [&](page_session& p) { p.send_text(w.channels_text); });
    }
    if (++w.ticks % 2 == 0) {
      w.status_text = make_status(w);
      each_page(w, [&](page_session& p) { p.send_text(w.status_text); });
    }
    tick(w);
  });
}

}  // namespace

web_server::web_server() : state(std::make_unique<web_state>()) {}
web_server::~web_server() {
  stop_web_server(*this);
}

// Binds and listens without accepting: the system queues early connections until start_web_server.
// Returns the message to print, or "" when the address is taken.
std::string open_web_server(web_server& web, const server_settings& s) {
  web_state& w = *web.state;
  w.address = s.web_address + ":" + std::to_string(s.web_port);
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4(s.web_address, ec),
                         static_cast<uint16_t>(s.web_port));
  if (ec) return "Invalid page address " + w.address + ": " + ec.message() + ".\n";
  w.acceptor.open(at.protocol(), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!ec) w.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) w.acceptor.bind(at, ec);
  if (!ec) w.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "Cannot serve the page at " + w.address + ": " + ec.message() + ".\n";
  return "";
}

bool start_web_server(web_server& web, channel_service& service, const server_settings& s) {
  web_state& w = *web.state;
  w.service = &service;
  w.settings = s;
  w.spectrum = std::make_shared<spectrum_member>();
  web_state* state = &w;
  if (!prepare_spectrum(
          *w.spectrum, service.layout, {s.frequency, s.sample_rate}, [state](shared_frame f) {
            // One post for each row, then the same buffer is queued for every page on the I/O
            // thread.
            asio::post(state->io, [state, f = std::move(f)] {
              each_page(*state, [&](page_session& p) { p.send_frame(outgoing::kind::row, f); });
            });
          }))
    return false;
  // Both texts must be ready before the first accept, as a new page is sent them at once.
  w.channels_text = channels_json({});
  w.cpu_at = clock::now();
  w.cpu_seconds = process_cpu_seconds();
  w.status_text = make_status(w);
  service_join(service, w.spectrum);
  accept_next(w);
  tick(w);
  // Started last: until here the loop's fields are set without a lock. The accept and the timer
  // must already be pending, since run returns when it has nothing to wait for.
  w.thread = std::thread([&w] { w.io.run(); });
  log_out("the live page at http://%s/\n", w.address.c_str());
  return true;
}

void stop_web_server(web_server& web) {
  web_state& w = *web.state;
  // Nothing runs if the server was only opened or has been stopped already, so the destructor may
  // call this again.
  if (!w.thread.joinable()) return;
  // Posted because the acceptor, timer and page list belong to the I/O thread.
  asio::post(w.io, [&w] {
    beast::error_code ec;
    w.acceptor.close(ec);
    w.state_timer.cancel();
    each_page(w, [](page_session& p) { p.stop_server(); });
  });
  // Pages still closing get a moment; then the loop ends whatever is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w.io.stop();
  w.thread.join();
  // After the join no handler will run, so pages that never reached finish have their listeners
  // ended from this thread.
  if (w.spectrum) w.spectrum->done = true;
  each_page(w, [](page_session& p) {
    if (p.listener) p.listener->done = true;
  });
}

}  // namespace quenna
