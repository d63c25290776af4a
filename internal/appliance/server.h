// The local HTTP service: the JSON API and the static web interface on a Unix socket that only
// root and the web gateway's group may connect to.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/appliance/manager.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace zel::appliance {

struct Server {
  appliance::Manager* manager = nullptr;  // required
  std::string Socket;                     // required
  std::string WebRoot;
  std::string BasePath;     // default "/app/zel-module"
  std::string SocketGroup;  // default "www-data"
  // Only held: the service writes no log lines of its own. Default: standard error.
  const base::Logger* Logger = nullptr;
  // The external API the web interface may call, for the content security policy.
  std::string ConnectOrigin = "https://api.github.com";
  // The time a request's header may take as a whole, from the connection (or, on a kept
  // connection, from the first byte of the next request) to its end; also the most spent on
  // reading a body, and on dropping one that a handler left unread. Zero or less: 5 seconds.
  std::chrono::nanoseconds ReadHeaderTimeout{};
  // How long a kept connection may wait for its next request. Zero or less: 30 seconds.
  std::chrono::nanoseconds IdleTimeout{};
  // Connections open at once, at most. Zero: 256, or fewer where the descriptor limit would
  // leave fewer than 128 descriptors to the rest of the daemon.
  size_t MaxConnections = 0;
  // Called once, on the serving thread, when the socket is in place and accepts connections.
  std::function<void()> OnListening;
};

// What ListenAndServe returns when it ends because `stop` was requested.
extern const Error errServerStopped;

// Sets up the socket, then serves until serving fails or `stop` is requested (errServerStopped).
// It never returns success. Whenever it returns after listening, the listener is closed and the
// socket file removed. Fills the defaults of `server` first.
[[nodiscard]] Error ListenAndServe(Server& server, std::stop_token stop);

// The socket is bound inside a private directory beside its final path, named this prefix and
// six characters of mkdtemp, under the name kSocketInPrivateDirectory, then moved into place.
[[nodiscard]] std::string socketDirectoryPrefix(const std::string& socketPath);
inline constexpr std::string_view kSocketInPrivateDirectory = "s";

}  // namespace zel::appliance
