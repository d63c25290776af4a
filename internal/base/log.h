// The daemon's logger: one line per message, "YYYY/MM/DD HH:MM:SS message", no levels.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zel::base {

class Logger {
 public:
  enum class Zone { UTC, Local };
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Appends to `path` with UTC times. The file's directory is created (mode 0700, with missing
  // parents) and the file opened for appending, created with mode 0600, never truncated.
  [[nodiscard]] static Result<Logger> openFile(const std::string& path, Clock clock = {});
  // Standard error with local times.
  [[nodiscard]] static Logger toStderr(Clock clock = {});

  // Writes to `fd`, which the caller keeps open while the logger is used. An empty clock
  // means the system clock.
  Logger(int fd, Zone zone, Clock clock = {});

  // Writes one line: the timestamp, the message, and a newline unless the message ends with
  // one. A line goes out whole, however many write(2) calls a pipe or socket needs for it,
  // and never mixed with another line of this logger; loggers sharing a descriptor do not
  // serialise with each other. Write failures are ignored: there is nowhere left to report
  // them.
  void log(std::string_view message) const;

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Logger(UniqueFd owned, Zone zone, Clock clock);

  UniqueFd owned_;
  int fd_;
  Zone zone_;
  Clock clock_;
  // Behind a pointer so that the logger stays movable.
  std::unique_ptr<std::mutex> writeMu_ = std::make_unique<std::mutex>();
};

}  // namespace zel::base
