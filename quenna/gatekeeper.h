// Connections beyond -c: each is accepted and closed at once with a line
// naming its address, so that no client waits silently in the backlog.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quenna {

// "address:port".
std::string peer_text(const sockaddr_in& a);

// True when the client has closed its side or the connection has failed: its
// place is as good as free, though its session may not have noticed yet.
bool peer_hung_up(int fd);

// Waits up to GRACE for the condition, checking every few ms. A client that
// leaves and at once connects again has its reset or end queued behind a
// send in progress on the old socket for a moment; the newcomer's place must
// not be refused for that.
constexpr auto GRACE = std::chrono::milliseconds(50);
bool within_grace(const std::function<bool()>& condition);

// Closes a connection that is not served with an orderly end (the listener's
// sockets drop unsent data, which would reset it), and says so:
// "client 127.0.0.1:40312 closed at once: -c 1 allows 1 client at a time".
void refuse_connection(int fd, const std::string& peer, int limit);

// Accepts one waiting connection and refuses it. False when none was waiting.
bool refuse_one(int listener_fd, int limit);

// While it lives, a thread closes every connection that arrives while the one
// client of -c 1 is still there. One that arrives after that client has hung
// up is left in the backlog for the listener, which serves it next.
class single_gatekeeper {
 public:
  single_gatekeeper(int listener_fd, int client_fd);
  ~single_gatekeeper();
  single_gatekeeper(const single_gatekeeper&) = delete;
  single_gatekeeper& operator=(const single_gatekeeper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quenna
