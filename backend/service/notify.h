// Readiness, status and watchdog messages to the service manager over $NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zel::service {

// Sends state lines ("READY=1", "STATUS=...", "STOPPING=1", "WATCHDOG=1") as datagrams to the
// socket named by $NOTIFY_SOCKET: a path, or an abstract name after a leading '@'. Without a
// socket it does nothing, so the daemon runs the same outside systemd.
class ServiceNotifier {
 public:
  explicit ServiceNotifier(std::string socket) : socket_(std::move(socket)) {}

  [[nodiscard]] bool enabled() const { return !socket_.empty(); }
  // One datagram holding `state`; success without sending when not enabled.
  [[nodiscard]] base::Error send(std::string_view state) const;

 private:
  std::string socket_;
};

// The watchdog interval from $WATCHDOG_USEC and $WATCHDOG_PID (unset: nullopt); nullopt when
// the watchdog is off, meant for another process, or the values are not positive numbers.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdogInterval(
    std::optional<std::string_view> usec, std::optional<std::string_view> pid, pid_t self);

}  // namespace zel::service
