#include "session.h"

#include "log.h"

namespace quenna {

void end_session(session& s, std::string_view reason) {
  log_err("Signal caught, exiting!\n");
  {
    // Under the lock: a sender that has just found the flag clear is then
    // already waiting, so the wake-up below is never lost.
    std::lock_guard lock(s.queue_lock);
    if (s.end_reason.empty()) s.end_reason = reason;
    s.ending = 1;
  }
  // A sender waiting for samples would otherwise sit out its whole 5-second
  // wait on a connection that has ended.
  s.queue_ready.notify_all();
}

}  // namespace quenna
