// What the benchmarks share: the mean cost of a call, the CPU time of this process and of
// another, the plain file accesses that are the floor of any implementation, a tree kept in
// memory, and the end of a daemon's log for a failure report.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"

namespace zel::bench {

// Mean wall time per call in microseconds, over at least a second and `minCalls` calls, after a
// short warm-up.
template <class Fn>
double meanMicros(Fn&& fn, int64_t minCalls = 100) {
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
  } while (elapsed < std::chrono::seconds(1) || calls < minCalls);
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(calls);
}

inline double micros(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

// This process's CPU time, every thread's.
inline double processCPUMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The CPU time of the children this process has reaped, and of everything they reaped.
inline double childrenCPUMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Mean wall and CPU time per call, in microseconds. The CPU time is what a daemon's figure is
// made of; the wall time also holds waits for the kernel. Programs the call runs count apart.
struct PerCall {
  double wallMicros = 0;
  double cpuMicros = 0;
  double childCPUMicros = 0;
};

template <class Fn>
PerCall perCall(Fn&& fn, int64_t minCalls = 100) {
  int64_t calls = 0;
  const double cpuBefore = processCPUMicros();
  const double childBefore = childrenCPUMicros();
  const double wall = meanMicros(
      [&] {
        fn();
        ++calls;
      },
      minCalls);
  return {.wallMicros = wall,
          .cpuMicros = (processCPUMicros() - cpuBefore) / static_cast<double>(calls),
          .childCPUMicros = (childrenCPUMicros() - childBefore) / static_cast<double>(calls)};
}

// Another process's CPU time in seconds: its own, every thread's to the nanosecond, and that of
// the descendants it has reaped, in clock ticks. Running children are not counted yet.
struct ProcessCPU {
  double ownSeconds = 0;
  double childSeconds = 0;

  double totalSeconds() const { return ownSeconds + childSeconds; }
  ProcessCPU operator-(const ProcessCPU& earlier) const {
    return {.ownSeconds = ownSeconds - earlier.ownSeconds,
            .childSeconds = childSeconds - earlier.childSeconds};
  }
};

inline base::Result<ProcessCPU> processCPU(pid_t pid) {
  using base::Error;
  clockid_t clock{};
  if (const int err = ::clock_getcpuclockid(pid, &clock); err != 0) {
    return base::fail(Error::fromErrno(err, fmt::format("CPU clock of process {}", pid)));
  }
  timespec own{};
  if (::clock_gettime(clock, &own) != 0) {
    return base::fail(Error::fromErrno(errno, fmt::format("CPU time of process {}", pid)));
  }
  const std::string path = fmt::format("/proc/{}/stat", pid);
  auto stat = base::osFiles().readFile(path);
  if (!stat) {
    return base::fail(stat.error());
  }
  // The command name may hold spaces and parentheses; the fields after its last ')' start with
  // the state (field 3), so cutime (16) and cstime (17) are the 14th and 15th.
  const size_t nameEnd = stat->rfind(')');
  const std::vector<std::string_view> fields = base::splitFields(
      std::string_view(*stat).substr(nameEnd == std::string::npos ? 0 : nameEnd + 1));
  if (nameEnd == std::string::npos || fields.size() < 15) {
    return base::fail(Error("unexpected layout of " + path));
  }
  auto childUser = base::parseInt64(fields[13]);
  auto childSystem = base::parseInt64(fields[14]);
  if (!childUser || !childSystem) {
    return base::fail(Error("unexpected child times in " + path));
  }
  const double ticks = static_cast<double>(*childUser + *childSystem);
  return ProcessCPU{
      .ownSeconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9,
      .childSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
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

// The operating system's files, noting what goes through them: the files read and written
// (each once, in order of first use) and the number of calls of each kind.
class RecordingFiles final : public base::FileAccess {
 public:
  struct Calls {
    int64_t reads = 0, writes = 0, replaces = 0, readDirs = 0, stats = 0, resolves = 0;
  };

  base::Result<std::string> readFile(const std::string& path) const override {
    ++calls_.reads;
    noteOnce(read_, path);
    return os_.readFile(path);
  }
  base::Error writeFile(const std::string& path, std::string_view data) const override {
    ++calls_.writes;
    noteOnce(written_, path);
    return os_.writeFile(path, data);
  }
  base::Error replaceFile(const std::string& path, std::string_view data,
                          mode_t mode) const override {
    ++calls_.replaces;
    noteOnce(written_, path);
    return os_.replaceFile(path, data, mode);
  }
  base::Result<std::vector<std::string>> readDir(const std::string& dir) const override {
    ++calls_.readDirs;
    return os_.readDir(dir);
  }
  base::Result<base::FileInfo> stat(const std::string& path) const override {
    ++calls_.stats;
    return os_.stat(path);
  }
  base::Result<base::FileInfo> lstat(const std::string& path) const override {
    ++calls_.stats;
    return os_.lstat(path);
  }
  base::Result<std::string> resolveBelow(const std::string& root,
                                         const std::string& path) const override {
    ++calls_.resolves;
    return os_.resolveBelow(root, path);
  }

  const std::vector<std::string>& read() const { return read_; }
  const std::vector<std::string>& written() const { return written_; }
  const Calls& calls() const { return calls_; }

 private:
  static void noteOnce(std::vector<std::string>& paths, const std::string& path) {
    if (std::ranges::find(paths, path) == paths.end()) {
      paths.push_back(path);
    }
  }

  const base::FileAccess& os_ = base::osFiles();
  mutable std::vector<std::string> read_;
  mutable std::vector<std::string> written_;
  mutable Calls calls_;
};

// open, write, close of an existing file: the least any implementation must do to write one.
// The bytes written.
inline size_t writePlain(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  const ssize_t n = fd ? ::write(fd.get(), data.data(), data.size()) : -1;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// A tmpfs over `dir`, seen by this process and its children only: the tree's sysfs lives in
// memory as the kernel's does. On a disk file system every duty or limit write would wait for
// the disk (ext4 flushes a file truncated and rewritten when it is closed), which no real control
// file does. Call it before starting any thread: a multi-threaded process cannot leave its
// mount namespace.
class PrivateTmpfs {
 public:
  [[nodiscard]] static base::Result<PrivateTmpfs> mount(const std::filesystem::path& dir) {
    using base::Error;
    if (::unshare(CLONE_NEWNS) != 0) {
      return base::fail(Error::fromErrno(errno, "unshare the mount namespace"));
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return base::fail(Error::system("make private", "/", errno));
    }
    if (::mount("zel-bench", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return base::fail(Error::system("mount tmpfs on", dir.string(), errno));
    }
    return PrivateTmpfs(dir);
  }
  PrivateTmpfs(PrivateTmpfs&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  PrivateTmpfs& operator=(PrivateTmpfs&&) = delete;
  ~PrivateTmpfs() {
    if (!dir_.empty()) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }

 private:
  explicit PrivateTmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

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

// A benchmark's main: the options from `parse` (exit 0 after --help, 2 for bad options), then
// `run`. The tree builder and the launchers throw when they cannot do their job: exit 1.
template <class Parse, class Run>
int benchMain(std::string_view name, int argc, char** argv, Parse parse, Run run) {
  auto opts = parse(argc, argv);
  if (!opts) {
    return base::is(opts.error(), base::errHelp) ? 0 : 2;
  }
  try {
    return run(std::move(*opts));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", name, e.what());
    return 1;
  }
}

}  // namespace zel::bench
