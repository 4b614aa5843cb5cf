#include "channel_listener.h"

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channel_service.h"
#include "channel_session.h"
#include "gatekeeper.h"
#include "log.h"
#include "web_server.h"

namespace quenna {

namespace {

using clock = std::chrono::steady_clock;

constexpr unsigned char dongle_information[12] = {'R', 'T', 'L', '0', 0, 0, 0, 1, 0, 0, 0, 5};
constexpr auto RADIO_PATIENCE = std::chrono::seconds(10);

void end_and_reap(channel_client& c, std::string_view reason) {
  end_client(c, reason);
  if (c.sender.joinable()) c.sender.join();
  if (c.reader.joinable()) c.reader.join();
  std::string why;
  {
    std::lock_guard lock(c.queue_lock);
    why = c.end_reason;
  }
  close(c.socket);
  c.socket = -1;
  log_out("client %s disconnected: %s\n", c.peer.c_str(), why.c_str());
}

size_t live_clients(const std::vector<std::shared_ptr<channel_client>>& clients) {
  size_t n = 0;
  for (const auto& c : clients) n += !c->ending && !peer_hung_up(c->socket);
  return n;
}

void serve(int fd, const sockaddr_in& peer, channel_service& service,
           std::vector<std::shared_ptr<channel_client>>& clients) {
  // Off, as for -c 1: closing drops unsent data and frees the port at once;
  // sends block for at most a second.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  timeval t{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  auto c = std::make_shared<channel_client>();
  c->socket = fd;
  c->peer = peer_text(peer);
  c->band = service.band;
  if (!prepare_client(*c, service.layout)) {
    close(fd);
    log_out("client %s closed at once: no channel for it\n", c->peer.c_str());
    return;
  }
  log_out("client accepted!\n");
  log_out("client %s connected\n", c->peer.c_str());
  if (send(fd, dongle_information, sizeof dongle_information, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof dongle_information)) {
    log_out("failed to send dongle information\n");
  }
  c->sender = std::thread(client_sender, std::ref(*c));
  c->reader = std::thread(client_reader, std::ref(*c));
  service_join(service, c);
  clients.push_back(std::move(c));
}

}  // namespace

int run_channel_listener(const server_settings& s, radio_state& radio, interrupt_control& c,
                         int listener_fd) {
  // Declared before the service, so that it outlives the service's threads.
  web_server web;
  if (s.web_port != 0) {
    if (const std::string refused = open_web_server(web, s); !refused.empty()) {
      log_err("%s", refused.c_str());
      return 1;
    }
  }
  log_out("listening...\n");
  log_out(
      "Use the device argument 'quenna=%s:%d' in Tavrin (gr-tavrin) source\n"
      "to receive samples in GRC and control quenna parameters (frequency, gain, ...).\n",
      s.listen_address.c_str(), s.listen_port);
  if (listen(listener_fd, 64) < 0) {
    log_error("listen");
    return 1;
  }
  // Every client's queue (1 MiB and more) gets a mapping of its own that goes
  // back to the system when it is freed. Left to itself the allocator raises
  // this threshold after the first large free, and a thread's arena keeps up
  // to twice that at its top, out of malloc_trim's reach: tens of MiB that a
  // server whose clients have gone would hold for good.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  auto service = std::make_unique<channel_service>();
  if (!start_service(*service, {s.frequency, s.sample_rate})) {
    log_err("No channel bank for a capture of %d Hz.\n", s.sample_rate);
    return 1;
  }
  log_out("%d clients share the capture at %lld Hz, %d Hz wide\n", s.clients,
          static_cast<long long>(s.frequency), s.sample_rate);
  channel_service& bank = *service;
  if (s.web_port != 0 && !start_web_server(web, bank, s)) {
    log_err("No live page for a capture of %d Hz.\n", s.sample_rate);
    stop_service(bank);
    return 1;
  }
  service->last_block_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
  int status = 0;
  {
    const auto mark = c.work.begin();
    if (const radio_failure f = radio_start_shared_stream(
            radio, [&bank](const uint8_t* b, size_t n) { service_receive(bank, b, n); })) {
      log_err("%s", failure_text(f).c_str());
      status = 1;
    }
  }
  std::vector<std::shared_ptr<channel_client>> clients;
  uint64_t lost_said = 0;
  auto lost_line_at = clock::now() - std::chrono::seconds(1);
  while (status == 0) {
    pollfd p{listener_fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (c.stop_requested) break;
    // Sessions that ended by themselves: the rest go on.
    const size_t erased = std::erase_if(clients, [](const std::shared_ptr<channel_client>& client) {
      if (!client->ending) return false;
      end_and_reap(*client, "");
      return true;
    });
    // The last reference may have been this thread's: a queue of many MiB
    // goes back to the system now (the front end trims after its own).
    if (erased > 0) malloc_trim(0);
    const auto silent_for = std::chrono::nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
            .count() -
        service->last_block_ns);
    if (silent_for >= RADIO_PATIENCE) {
      log_err("No samples from the radio for %d s: quenna ends.\n",
              static_cast<int>(RADIO_PATIENCE.count()));
      status = 1;
      break;
    }
    // Blocks the ring could not hold: every client's stream has a gap there.
    if (const uint64_t lost = service_blocks_lost(bank);
        lost > lost_said && clock::now() - lost_line_at >= std::chrono::seconds(1)) {
      log_err("The channels fell behind the radio: %llu of its blocks lost so far.\n",
              static_cast<unsigned long long>(lost));
      lost_said = lost;
      lost_line_at = clock::now();
    }
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        log_error("accept");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (!within_grace([&] { return live_clients(clients) < static_cast<size_t>(s.clients); })) {
      refuse_connection(fd, peer_text(peer), s.clients);
      continue;
    }
    serve(fd, peer, *service, clients);
  }
  for (auto& client : clients) end_client(*client, "the server is stopping");
  for (auto& client : clients) end_and_reap(*client, "the server is stopping");
  clients.clear();
  stop_web_server(web);
  c.work.shutdown_began();
  radio_close(radio);
  stop_service(*service);
  if (status == 0) log_out("bye!\n");
  return status;
}

}  // namespace quenna
