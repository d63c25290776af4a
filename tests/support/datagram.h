// A Unix datagram socket a test binds to receive what the daemon sends, such as the service
// manager's notifications.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/fd.h"

namespace zel::testing {

class DatagramListener {
 public:
  // Binds `name`: a path, or an abstract name after a leading '@'. Throws when it cannot.
  explicit DatagramListener(std::string name);

  // The next datagram, or nullopt when none came within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  base::UniqueFd fd_;
};

}  // namespace zel::testing
