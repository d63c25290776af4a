/*
 * Binds a Unix datagram socket under a filesystem path or an abstract name, then hands out what
 * arrives one datagram at a time, waiting with poll so that a test never blocks past its timeout.
 */
#include "tests/support/datagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace zel::testing {

DatagramListener::DatagramListener(std::string name)
    : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd_.get() < 0 || name.empty() || name.size() >= sizeof address.sun_path) {
    throw std::runtime_error("datagram socket " + name);
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract) {
    address.sun_path[0] = '\0';
  }
  // An abstract name is exactly as long as the length says, while a path also counts its
  // terminating null: "@a" takes 2 bytes of sun_path, "/a" takes 3.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("bind " + name + ": " + std::strerror(errno));
  }
}

std::optional<std::string> DatagramListener::receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  std::array<char, 4096> buffer{};
  const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  // An empty datagram gives 0 here and comes back as an empty string, distinct from nullopt.
  if (got < 0) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<size_t>(got));
}

}  // namespace zel::testing
