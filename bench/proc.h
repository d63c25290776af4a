// A running daemon seen from outside: numbers of /proc/<pid>/status, each thread's name, context
// switches and CPU time, and which thread opens which files of its tree. The daemon's threads
// may carry no names of their own; the files that only one loop opens tell them apart.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appliance/system.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace zel::bench {

// The number that starts the value of `key` ("VmHWM", "Threads", "voluntary_ctxt_switches") in
// the text of a /proc status file; `path` names that file in errors.
inline base::Result<int64_t> statusNumber(std::string_view status, std::string_view key,
                                          const std::string& path) {
  size_t begin = 0;
  while (begin < status.size()) {
    const size_t end = std::min(status.find('\n', begin), status.size());
    const std::string_view line = status.substr(begin, end - begin);
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      const std::vector<std::string_view> fields = base::splitFields(line.substr(key.size() + 1));
      if (fields.empty()) {
        break;
      }
      return base::parseInt64(fields[0]);
    }
    begin = end + 1;
  }
  return base::fail(base::Error(fmt::format("no {} in {}", key, path)));
}

inline base::Result<int64_t> processStatusNumber(pid_t pid, std::string_view key) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  auto status = base::osFiles().readFile(path);
  if (!status) {
    return base::fail(status.error());
  }
  return statusNumber(*status, key, path);
}

// One thread's counters so far. Each context switch ends one run on a CPU: a voluntary one is
// the thread going to sleep (so it counts the thread's wake-ups), an involuntary one a
// preemption.
struct ThreadSample {
  std::string name;  // comm: the process's name unless the thread was given one
  int64_t voluntary = 0;
  int64_t involuntary = 0;
  int64_t cpuNanos = 0;

  int64_t switches() const { return voluntary + involuntary; }
};
using ThreadSamples = std::map<pid_t, ThreadSample>;

inline base::Result<ThreadSamples> sampleThreads(pid_t pid) {
  const base::FileAccess& files = base::osFiles();
  const std::string taskDir = fmt::format("/proc/{}/task", pid);
  auto tids = files.readDir(taskDir);
  if (!tids) {
    return base::fail(tids.error());
  }
  ThreadSamples samples;
  for (const std::string& name : *tids) {
    auto tid = base::parseInt64(name);
    if (!tid) {
      continue;
    }
    const std::string dir = fmt::format("{}/{}", taskDir, name);
    auto status = files.readFile(dir + "/status");
    auto sched = files.readFile(dir + "/schedstat");
    auto comm = files.readFile(dir + "/comm");
    if (!status || !sched || !comm) {
      // A thread that ended between the listing and the reads.
      continue;
    }
    auto voluntary = statusNumber(*status, "voluntary_ctxt_switches", dir + "/status");
    auto involuntary = statusNumber(*status, "nonvoluntary_ctxt_switches", dir + "/status");
    const std::vector<std::string_view> schedFields = base::splitFields(*sched);
    auto cpuNanos = schedFields.empty() ? base::fail(base::Error("empty " + dir + "/schedstat"))
                                        : base::parseInt64(schedFields[0]);
    if (!voluntary || !involuntary || !cpuNanos) {
      return base::fail(!voluntary     ? voluntary.error()
                        : !involuntary ? involuntary.error()
                                       : cpuNanos.error());
    }
    samples[static_cast<pid_t>(*tid)] = {.name = std::string(base::trimSpace(*comm)),
                                         .voluntary = *voluntary,
                                         .involuntary = *involuntary,
                                         .cpuNanos = *cpuNanos};
  }
  return samples;
}

// What each thread did between two samples. A thread that started in between counts from zero;
// one that ended in between is lost, and only counted in `ended`.
struct ThreadWindow {
  struct Row {
    pid_t tid = 0;
    std::string name;
    int64_t voluntary = 0;
    int64_t involuntary = 0;
    double cpuMs = 0;

    int64_t switches() const { return voluntary + involuntary; }
  };
  std::vector<Row> rows;  // most switches first
  int64_t switches = 0;
  int64_t ended = 0;
};

inline ThreadWindow threadWindow(const ThreadSamples& before, const ThreadSamples& after) {
  ThreadWindow window;
  for (const auto& [tid, end] : after) {
    const auto found = before.find(tid);
    const ThreadSample start = found == before.end() ? ThreadSample{} : found->second;
    window.rows.push_back({.tid = tid,
                           .name = end.name,
                           .voluntary = end.voluntary - start.voluntary,
                           .involuntary = end.involuntary - start.involuntary,
                           .cpuMs = static_cast<double>(end.cpuNanos - start.cpuNanos) / 1e6});
    window.switches += window.rows.back().switches();
  }
  std::ranges::stable_sort(window.rows, std::ranges::greater{}, &ThreadWindow::Row::switches);
  window.ended = std::ranges::count_if(
      before, [&](const auto& entry) { return !after.contains(entry.first); });
  return window;
}

// Which thread opens which of a few marked files, as fanotify reports it with the opener's
// thread id.
class OpenWatch {
 public:
  [[nodiscard]] static base::Result<OpenWatch> start() {
    base::UniqueFd fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                                      O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!fd) {
      return base::fail(base::Error::fromErrno(errno, "fanotify_init"));
    }
    return OpenWatch(std::move(fd));
  }

  // Opens of `path` (following links; a directory's own opens) will count for `role`.
  [[nodiscard]] base::Error mark(const std::string& path, std::string role) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Error::system("stat", path, errno);
    }
    const uint64_t mask = S_ISDIR(st.st_mode) ? FAN_OPEN | FAN_ONDIR : FAN_OPEN;
    if (::fanotify_mark(fd_.get(), FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      return base::Error::system("fanotify_mark", path, errno);
    }
    marks_.push_back({.path = path, .dev = st.st_dev, .ino = st.st_ino, .role = std::move(role)});
    return {};
  }

  // Marks the files that were replaced since they were marked (a simulator renames new values
  // over them), so that opens of the new files count too; the old marks stay for opens not yet
  // drained.
  [[nodiscard]] base::Error remarkReplaced() {
    const size_t marked = marks_.size();
    std::set<std::string> current;
    for (size_t i = 0; i < marked; ++i) {
      struct stat st {};
      if (::stat(marks_[i].path.c_str(), &st) == 0 && st.st_dev == marks_[i].dev &&
          st.st_ino == marks_[i].ino) {
        current.insert(marks_[i].path);
      }
    }
    for (size_t i = 0; i < marked; ++i) {
      const Mark replaced = marks_[i];
      if (current.insert(replaced.path).second) {
        if (base::Error err = mark(replaced.path, replaced.role)) {
          return err;
        }
      }
    }
    return {};
  }

  // Takes the events queued so far.
  [[nodiscard]] base::Error drain() {
    alignas(fanotify_event_metadata) std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? base::Error()
                                                 : base::Error::system("read", "fanotify", errno);
      }
      const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_Q_OVERFLOW) != 0) {
          overflowed_ = true;
        }
        if (event->fd < 0) {
          continue;
        }
        const base::UniqueFd opened(event->fd);
        struct stat st {};
        if (::fstat(opened.get(), &st) != 0) {
          continue;
        }
        for (const Mark& mark : marks_) {
          if (mark.dev == st.st_dev && mark.ino == st.st_ino) {
            roles_[event->pid].insert(mark.role);
          }
        }
      }
    }
  }

  // The roles of the files `tid` has opened so far.
  std::set<std::string> opened(pid_t tid) const {
    const auto found = roles_.find(tid);
    return found == roles_.end() ? std::set<std::string>{} : found->second;
  }
  bool overflowed() const { return overflowed_; }

 private:
  struct Mark {
    std::string path;
    dev_t dev;
    ino_t ino;
    std::string role;
  };
  explicit OpenWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  std::vector<Mark> marks_;
  std::map<pid_t, std::set<std::string>> roles_;
  bool overflowed_ = false;
};

// The daemon's loops, each with the files below the tree that it alone opens, most telling
// first: the re-apply's fan pass writes the duty files too, and every loop but the activity
// sampler reads the configuration.
struct LoopFiles {
  std::string_view role;
  std::vector<std::string> files;
};

inline std::vector<LoopFiles> daemonLoopFiles(const appliance::SystemRoot& sys,
                                              const std::string& configPath) {
  return {
      {"button loop", {sys.rooted("/dev/port")}},
      {"history sampler", sys.glob("/sys/class/powercap/intel-rapl:*/energy_uj")},
      {"storage scan", {sys.rooted("/sys/bus/pci/devices")}},
      {"re-apply loop", sys.glob("/sys/class/powercap/intel-rapl:*/name")},
      {"activity sampler", sys.glob("/sys/class/block/*/stat")},
      {"fan loop", sys.glob("/sys/class/hwmon/hwmon*/pwm[0-9]")},
      {"configuration only", {configPath}},
  };
}

inline base::Error markDaemonFiles(OpenWatch& watch, const std::vector<LoopFiles>& loops) {
  for (const LoopFiles& loop : loops) {
    for (const std::string& file : loop.files) {
      if (base::Error err = watch.mark(file, std::string(loop.role))) {
        return err;
      }
    }
  }
  return {};
}

// The thread's loop: the first of `loops` whose files it opened.
inline std::string threadRole(pid_t tid, pid_t pid, const std::set<std::string>& opened,
                              const std::vector<LoopFiles>& loops) {
  if (tid == pid) {
    return "main, waits for a stop";
  }
  for (const LoopFiles& loop : loops) {
    if (opened.contains(std::string(loop.role))) {
      return std::string(loop.role);
    }
  }
  return "none of the files: server I/O or worker";
}

}  // namespace zel::bench
