/*
 * A thread polls the listener, gives the current client up to GRACE to hang up, then either leaves
 * the newcomer queued or accepts and closes it. The refusal functions need no such thread. Both
 * descriptors are borrowed and must stay open until the destructor has joined it.
 */
#include "gatekeeper.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "log.h"

namespace quenna {

std::string peer_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool peer_hung_up(int fd) {
  // Only POLLRDHUP has to be requested; poll reports POLLHUP and POLLERR regardless.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool within_grace(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + GRACE;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool refuse_one(int listener_fd, int limit) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  refuse_connection(fd, peer_text(peer), limit);
  return true;
}

void refuse_connection(int fd, const std::string& peer, int limit) {
  // A zero l_onoff turns off the linger inherited from the listener, which would make close reset
  // the connection.
  linger l{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  log_out("client %s closed at once: -c %d allows %d client%s at a time\n", peer.c_str(), limit,
          limit, limit == 1 ? "" : "s");
}

single_gatekeeper::single_gatekeeper(int listener_fd, int client_fd) {
  thread_ = std::thread([this, listener_fd, client_fd] {
    while (!stop_) {
      pollfd p{listener_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      // Checked after the newcomer arrived: a client that closed before the
      // next one connected has left its place, even if its session is still
      // ending.
      if (within_grace([client_fd] { return peer_hung_up(client_fd); })) {
        // The newcomer still queued makes poll return at once, so this pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      refuse_one(listener_fd, 1);
    }
  });
}

single_gatekeeper::~single_gatekeeper() {
  // Must precede the join, or the loop would never end; an idle poll delays it by up to 100 ms.
  stop_ = true;
  thread_.join();
}

}  // namespace quenna
