// SystemRoot: how subsystem code reaches the machine. Every hardware and system path lives below
// `Root`; files, programs and time are reached through seams that tests replace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace zel::appliance {

using base::Error;
using base::Result;

struct SystemRoot {
  std::string Root;  // alternate system root; empty or "/" is the real root
  const base::FileAccess* files = &base::osFiles();
  const base::ProcessRunner* processes = &base::osProcesses();
  const base::Clock* clock = &base::systemClock();
  // Problems that did not stop an operation (a saved file whose directory could not be synced);
  // the command or daemon that owns the Manager reports them.
  std::function<void(const Error&)> warn;

  // Whether this is the machine we run on rather than a prepared tree.
  [[nodiscard]] bool isRealRoot() const noexcept { return Root.empty() || Root == "/"; }
  // `path` (absolute, e.g. "/proc/cpuinfo") below Root.
  [[nodiscard]] std::string rooted(std::string_view path) const;
  // The paths below Root that match `pattern` (e.g. "/sys/class/hwmon/hwmon*/name"), sorted.
  [[nodiscard]] std::vector<std::string> glob(std::string_view pattern) const;
  // A path returned by rooted or glob with every link resolved inside the tree.
  [[nodiscard]] Result<std::string> resolve(const std::string& path) const;

  // Replaces an owned file (a host path: configuration, saved state). A file that is in place
  // but not yet durable counts as saved; the durability problem goes to `warn`.
  [[nodiscard]] Error replaceOwned(const std::string& path, std::string_view data,
                                   mode_t mode) const;
  template <class T>
  [[nodiscard]] Error writeJSON(const std::string& path, const T& value) const {
    return replaceOwned(path, base::jsonFileText(value), 0600);
  }
};

}  // namespace zel::appliance
