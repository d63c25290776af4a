// What the benchmarks share: the mean cost of a call, the plain file accesses that are the floor
// of any implementation, and the end of a daemon's log for a failure report.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace zel::bench {

// Mean wall time per call in microseconds, over at least a second and 100 calls, after a short
// warm-up.
template <class Fn>
double meanMicros(Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 10; ++i) {
    fn();
  }
  int64_t calls = 0;
  const auto start = Clock::now();
  Clock::duration elapsed;
  do {
    fn();
    ++calls;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::seconds(1) || calls < 100);
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(calls);
}

// open, read to the end, close: the least any implementation must do to read a file. The bytes
// read, so that the compiler cannot drop the call.
inline size_t readPlain(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 4096> buffer;
  size_t total = 0;
  ssize_t n;
  while (fd && (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0) {
    total += static_cast<size_t>(n);
  }
  return total;
}

// open, write, close of an existing file: the least any implementation must do to write one.
// The bytes written.
inline size_t writePlain(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  const ssize_t n = fd ? ::write(fd.get(), data.data(), data.size()) : -1;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The last lines of a daemon's log, for a failure report.
inline std::string logTail(const std::filesystem::path& log) {
  constexpr size_t kLines = 10;
  std::string text = base::osFiles().readFile(log.string()).value_or("");
  size_t begin = text.size();
  for (size_t n = 0; n <= kLines; ++n) {
    const size_t newline = begin == 0 ? std::string::npos : text.rfind('\n', begin - 1);
    if (newline == std::string::npos) {
      return text;
    }
    begin = newline;
  }
  return text.substr(begin + 1);
}

}  // namespace zel::bench
