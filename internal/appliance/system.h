// SystemRoot: how subsystem code reaches the machine. Every hardware and system path lives below
// `Root`; files, programs and time are reached through seams that tests replace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

namespace zel::appliance {

using base::Error;
using base::Result;

class SysfsFacts;

struct SystemRoot {
  std::string Root;  // alternate system root; empty or "/" is the real root
  const base::FileAccess* files = &base::osFiles();
  const base::ProcessRunner* processes = &base::osProcesses();
  const base::Clock* clock = &base::systemClock();
  // Problems that did not stop an operation (a saved file whose directory could not be synced);
  // the command or daemon that owns the Manager reports them.
  std::function<void(const Error&)> warn;
  // What the machine's files say that holds while it runs (the hwmon directories), kept between
  // calls; null: every call reads afresh. Shared by copies.
  std::shared_ptr<SysfsFacts> facts;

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

// One hwmon device directory as listed below /sys/class/hwmon: what cannot change while it is
// the same directory. What it holds is listed by each use.
struct HwmonDir {
  std::string Path;  // /sys/class/hwmon/hwmonN below the root, as listed
  // The directory behind Path when it was found, held open: its files are read without walking
  // the class link again, and its inode cannot be handed to another directory while it is kept.
  base::HeldDir Held;
  std::optional<std::string> Name;  // the trimmed name file; nullopt when unreadable
  std::string DeviceName;           // last element of the resolved device link, else of Path
  // A coretemp sensor's label by its stem ("temp1"), for the sensors there when it was found.
  std::map<std::string, std::string, std::less<>> Labels;
};
using HwmonDirs = std::vector<std::shared_ptr<const HwmonDir>>;

// The hwmon directories in lexical order. The class directory is listed on every call, so a
// device that comes, goes or is renumbered is seen at once; a directory's facts are kept while
// it stays the same directory (the same file behind its link) and no read below it failed.
[[nodiscard]] HwmonDirs hwmonDirs(const SystemRoot& sys);
// "temp1" of ".../temp1_input".
[[nodiscard]] std::string temperatureStem(std::string_view inputPath);
// A read below `dir` failed: its facts are found again at the next call.
void forgetHwmonDir(const SystemRoot& sys, std::string_view dir);

// What a RAPL zone directory says of itself while it is unchanged: its name and, for a package,
// its constraints' numbers, names and maxima (their limits are read on every use).
struct RaplZoneFacts {
  base::FileInfo id;  // the directory, with its modification and change times
  std::optional<std::string> name;
  struct Constraint {
    int index = 0;
    std::string name;
    int64_t maxUW = 0;
  };
  std::vector<Constraint> constraints;
};

// The clock that file times are taken from (the coarse real-time clock, in nanoseconds), so
// that a time below a reading of it cannot be given to a file again.
[[nodiscard]] int64_t fileClockNanos();

// The text of a file that stays as it is while the daemon runs (the processor's description, the
// identity files in /etc): read once, then kept while a stat shows the same file with the same
// size and times. A file that changed within the current tick of the file clock, one without an
// identity, or one whose stat fails is read again each time. Errors are readFile's.
[[nodiscard]] Result<std::string> readSteadyFile(const SystemRoot& sys, const std::string& path);

// The facts themselves; safe to share between threads (one lock, taken alone).
class SysfsFacts {
 public:
  // The text kept for `path` when the file is still `id`, size and times included.
  [[nodiscard]] std::optional<std::string> steadyText(const std::string& path,
                                                      const base::FileInfo& id);
  void keepSteadyText(const std::string& path, const base::FileInfo& id, std::string text);
  void forgetSteadyText(std::string_view path);

  // The facts kept for the zone at `path` when its directory is still `id`, times included.
  [[nodiscard]] std::shared_ptr<const RaplZoneFacts> raplZone(const std::string& path,
                                                              const base::FileInfo& id);
  void keepRaplZone(const std::string& path, std::shared_ptr<const RaplZoneFacts> zone);
  void forgetRaplZone(std::string_view path);
  void retainRaplZones(const std::vector<std::string>& listed);

  [[nodiscard]] std::shared_ptr<const HwmonDir> hwmon(const std::string& path,
                                                      const base::FileInfo& id);
  void keepHwmon(const base::FileInfo& id, std::shared_ptr<const HwmonDir> dir);
  void forgetHwmon(std::string_view path);
  // Drops the directories no longer listed, so that renumbering cannot grow the cache.
  void retainHwmon(const std::vector<std::string>& listed);

 private:
  struct Hwmon {
    base::FileInfo id;
    std::shared_ptr<const HwmonDir> dir;  // holds the directory open (HwmonDir::Held)
  };
  struct SteadyText {
    base::FileInfo id;
    std::string text;
  };
  std::mutex mu_;
  std::map<std::string, Hwmon, std::less<>> hwmon_;
  std::map<std::string, SteadyText, std::less<>> steady_;
  std::map<std::string, std::shared_ptr<const RaplZoneFacts>, std::less<>> rapl_;
};

}  // namespace zel::appliance
