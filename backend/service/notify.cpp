/*
 * Sends state messages to the service manager's socket and works out whether its watchdog applies
 * to this process. send opens a socket for each message and keeps nothing between calls, so
 * several threads may use it at once.
 */
#include "backend/service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/base/fd.h"

namespace zel::service {
namespace {

using base::Error;

// A whole, positive decimal number.
template <typename Number>
std::optional<Number> positive(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end is checked too: "30s"
  // reads as 30 but is refused, as are "0" and "-5".
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Error ServiceNotifier::send(std::string_view state) const {
  if (!enabled()) {
    return {};
  }
  const std::string prefix = "notify " + socket_;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = socket_.front() == '@';
  if (!abstract && socket_.front() != '/') {
    return Error(prefix + ": not a socket path or abstract name");
  }
  // A path needs room for its terminating NUL; an abstract name has none.
  if (socket_.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    return Error(prefix + ": name too long");
  }
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (abstract) {
    // Linux marks an abstract name by a leading NUL, which takes the place of the copied '@'.
    address.sun_path[0] = '\0';
  }
  // An abstract name is delimited by this length alone: "@abc" counts 4 bytes, "/abc" 5 with its
  // NUL.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (abstract ? 0 : 1));

  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Error::wrap(prefix, Error::wrap("socket", Error::fromErrno(errno)));
  }
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return Error::wrap(prefix, Error::fromErrno(errno));
  }
  return {};
}

std::optional<std::chrono::microseconds> watchdogInterval(std::optional<std::string_view> usec,
                                                          std::optional<std::string_view> pid,
                                                          pid_t self) {
  if (!usec) {
    return std::nullopt;
  }
  // A pid that does not parse is an empty optional, which never equals self, so it also turns the
  // watchdog off.
  if (pid && positive<pid_t>(*pid) != self) {
    return std::nullopt;
  }
  const std::optional<int64_t> micros = positive<int64_t>(*usec);
  if (!micros) {
    return std::nullopt;
  }
  return std::chrono::microseconds(*micros);
}

}  // namespace zel::service
