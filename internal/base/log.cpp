#include "internal/base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/base/files.h"

namespace zel::base {

Logger::Logger(int fd, Zone zone, Clock clock)
    : fd_(fd),
      zone_(zone),
      clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

Logger::Logger(UniqueFd owned, Zone zone, Clock clock)
    : Logger(owned.get(), zone, std::move(clock)) {
  owned_ = std::move(owned);
}

Result<Logger> Logger::openFile(const std::string& path, Clock clock) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : cleanPath(path.substr(0, slash + 1));
  if (Error err = mkdirAll(dir, 0700)) {
    return fail(std::move(err));
  }
  // A link planted at the log's path would have root append to whatever it points at.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) {
    return fail(Error::system("open", path, errno));
  }
  return Logger(std::move(fd), Zone::UTC, std::move(clock));
}

Logger Logger::toStderr(Clock clock) {
  return Logger(STDERR_FILENO, Zone::Local, std::move(clock));
}

void Logger::log(std::string_view message) const {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clock_()));
  std::tm civil{};
  if (zone_ == Zone::UTC) {
    ::gmtime_r(&seconds, &civil);
  } else {
    ::localtime_r(&seconds, &civil);
  }
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", civil.tm_year + 1900, civil.tm_mon + 1,
                  civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
  line += message;
  if (!line.ends_with('\n')) {
    line += '\n';
  }
  // Beyond PIPE_BUF a pipe or socket takes a line in pieces, and another thread's write could
  // land between them.
  const std::lock_guard lock(*writeMu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      // A standard error inherited in non-blocking mode: wait rather than cut the line.
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, -1);
    } else if (written == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace zel::base
