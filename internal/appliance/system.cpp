/*
 * Finds hwmon directories and reads rarely changing files below a SystemRoot, keeping what it
 * learned in the SysfsFacts that copies of that root share. A lookup first takes a stat, then asks
 * SysfsFacts for an entry that matches it, and on a miss reads the files and offers the result
 * back. Without facts, the same functions read afresh each time. SysfsFacts guards its three maps
 * with one mutex, held only for map work and not during file access. The SystemRoot methods at the
 * end turn paths into ones below Root and hand the work to the file seam.
 */
#include "internal/appliance/system.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace zel::appliance {
namespace {

constexpr std::string_view kHwmonClass = "/sys/class/hwmon";

// The result is a view into `path`, so it must not outlive that text. "/sys/class/hwmon/hwmon3"
// gives "hwmon3"; a path without a slash comes back whole.
std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool matches(const char* pattern, const std::string& name) {
  return ::fnmatch(pattern, name.c_str(), 0) == 0;
}

std::shared_ptr<const HwmonDir> findHwmonDir(const SystemRoot& sys, std::string path) {
  auto dir = std::make_shared<HwmonDir>();
  dir->Path = std::move(path);
  dir->Held = base::HeldDir(dir->Path);
  auto name = base::readTrimIn(dir->Held, "name", *sys.files);
  // Without a readable name the entry still goes back to the caller, with Name empty; hwmonDirs
  // takes that as the sign not to keep it.
  if (!name) {
    return dir;
  }
  dir->Name = std::move(*name);
  auto device = sys.resolve(dir->Path + "/device");
  dir->DeviceName = lastElement(device ? *device : dir->Path);
  if (dir->Name == "coretemp") {
    for (const std::string& input : base::globBelow(dir->Path, "/temp*_input", *sys.files)) {
      const std::string stem = temperatureStem(input);
      auto label = base::readTrimIn(dir->Held, stem + "_label", *sys.files);
      if (label && !label->empty()) {
        dir->Labels.emplace(stem, std::move(*label));
      }
    }
  }
  return dir;
}

}  // namespace

std::string temperatureStem(std::string_view inputPath) {
  std::string_view name = lastElement(inputPath);
  // Cuts six characters without checking that they spell "_input": "temp1_input" has 11 and leaves
  // "temp1". The min keeps a shorter name from underflowing the view; it becomes empty.
  name.remove_suffix(std::min(name.size(), std::string_view("_input").size()));
  return std::string(name);
}

HwmonDirs hwmonDirs(const SystemRoot& sys) {
  const std::string classDir = sys.rooted(kHwmonClass);
  HwmonDirs dirs;
  auto names = sys.files->readDir(classDir);
  if (!names) {
    return dirs;
  }
  // The order is by text, not by number: hwmon10 comes before hwmon2.
  std::ranges::sort(*names);
  std::vector<std::string> listed;
  for (const std::string& name : *names) {
    if (!matches("hwmon*", name)) {
      continue;
    }
    std::string path = classDir + "/" + name;
    // Recorded before the stat, so a directory whose stat fails is left out of this result but
    // keeps its entry through retainHwmon. It also has to precede the moves of `path` below.
    listed.push_back(path);
    if (!sys.facts) {
      dirs.push_back(findHwmonDir(sys, std::move(path)));
      continue;
    }
    // The file behind the link tells a directory renumbered onto a known name from the one
    // that had it.
    auto id = sys.files->stat(path);
    if (!id) {
      continue;
    }
    std::shared_ptr<const HwmonDir> dir = sys.facts->hwmon(path, *id);
    if (!dir) {
      dir = findHwmonDir(sys, std::move(path));
      // A directory without a name is returned but not kept, so the next call tries its name file
      // again.
      if (dir->Name) {
        sys.facts->keepHwmon(*id, dir);
      }
    }
    dirs.push_back(std::move(dir));
  }
  if (sys.facts) {
    sys.facts->retainHwmon(listed);
  }
  return dirs;
}

void forgetHwmonDir(const SystemRoot& sys, std::string_view dir) {
  if (sys.facts) {
    sys.facts->forgetHwmon(dir);
  }
}

int64_t fileClockNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return (static_cast<int64_t>(now.tv_sec) * 1'000'000'000) + now.tv_nsec;
}

Result<std::string> readSteadyFile(const SystemRoot& sys, const std::string& path) {
  if (!sys.facts) {
    return sys.files->readFile(path);
  }
  // Taken before the stat: a change after it leaves a later time.
  const int64_t lookedAt = fileClockNanos();
  auto id = sys.files->stat(path);
  if (!id || id->inode == 0) {
    sys.facts->forgetSteadyText(path);
    return sys.files->readFile(path);
  }
  if (std::optional<std::string> kept = sys.facts->steadyText(path, *id)) {
    return std::move(*kept);
  }
  auto text = sys.files->readFile(path);
  // Text is kept only if both file times are strictly below `lookedAt`. The coarse clock moves in
  // ticks, so a file stamped exactly at `lookedAt` could change again under the same stamp, and
  // the stat could not tell.
  if (!text) {
    sys.facts->forgetSteadyText(path);
  } else if (id->modifiedNanos < lookedAt && id->changedNanos < lookedAt) {
    // Stat before read: a file changed in between has a new identity or times next time.
    sys.facts->keepSteadyText(path, *id, *text);
  }
  return text;
}

std::optional<std::string> SysfsFacts::steadyText(const std::string& path,
                                                  const base::FileInfo& id) {
  std::lock_guard lock(mu_);
  auto found = steady_.find(path);
  if (found == steady_.end()) {
    return std::nullopt;
  }
  const base::FileInfo& kept = found->second.id;
  if (!kept.sameVersion(id)) {
    return std::nullopt;
  }
  // Copied out while the lock is held, since another thread may replace or erase the entry
  // afterwards.
  return found->second.text;
}

void SysfsFacts::keepSteadyText(const std::string& path, const base::FileInfo& id,
                                std::string text) {
  std::lock_guard lock(mu_);
  steady_.insert_or_assign(path, SteadyText{.id = id, .text = std::move(text)});
}

void SysfsFacts::forgetSteadyText(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto found = steady_.find(path); found != steady_.end()) {
    steady_.erase(found);
  }
}

std::shared_ptr<const HwmonDir> SysfsFacts::hwmon(const std::string& path,
                                                  const base::FileInfo& id) {
  std::lock_guard lock(mu_);
  auto found = hwmon_.find(path);
  // Only the file's identity is compared here, whereas steadyText and raplZone ask for the same
  // version.
  if (found == hwmon_.end() || !found->second.id.sameFile(id)) {
    return nullptr;
  }
  return found->second.dir;
}

// `id` comes from a stat of the path, while Held was opened later. Comparing device and inode
// proves both mean one directory; otherwise facts of a new directory would be filed under the old
// identity.
void SysfsFacts::keepHwmon(const base::FileInfo& id, std::shared_ptr<const HwmonDir> dir) {
  struct stat st {};
  // A directory replaced since it was looked at is not kept; the next call looks again.
  if (dir->Held.fd() < 0 || ::fstat(dir->Held.fd(), &st) != 0 || st.st_dev != id.device ||
      st.st_ino != id.inode) {
    return;
  }
  std::lock_guard lock(mu_);
  // Copied first because `dir` is moved from in the same call that needs the key.
  std::string path = dir->Path;
  hwmon_.insert_or_assign(std::move(path), Hwmon{.id = id, .dir = std::move(dir)});
}

void SysfsFacts::forgetHwmon(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto found = hwmon_.find(path); found != hwmon_.end()) {
    // Callers that already hold the shared pointer keep a valid HwmonDir; its descriptor closes
    // when the last of them lets go.
    hwmon_.erase(found);
  }
}

void SysfsFacts::retainHwmon(const std::vector<std::string>& listed) {
  std::lock_guard lock(mu_);
  std::erase_if(hwmon_, [&](const auto& entry) {
    // Paths are compared as text, so `listed` must spell them as they were when kept.
    return std::ranges::find(listed, entry.first) == listed.end();
  });
}

std::shared_ptr<const RaplZoneFacts> SysfsFacts::raplZone(const std::string& path,
                                                          const base::FileInfo& id) {
  std::lock_guard lock(mu_);
  auto found = rapl_.find(path);
  if (found == rapl_.end()) {
    return nullptr;
  }
  // The zone carries its own identity, so whoever builds a RaplZoneFacts must fill in `id` before
  // keepRaplZone, or later lookups cannot match it.
  const base::FileInfo& kept = found->second->id;
  if (!kept.sameVersion(id)) {
    return nullptr;
  }
  return found->second;
}

void SysfsFacts::keepRaplZone(const std::string& path, std::shared_ptr<const RaplZoneFacts> zone) {
  std::lock_guard lock(mu_);
  rapl_.insert_or_assign(path, std::move(zone));
}

void SysfsFacts::forgetRaplZone(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto found = rapl_.find(path); found != rapl_.end()) {
    rapl_.erase(found);
  }
}

void SysfsFacts::retainRaplZones(const std::vector<std::string>& listed) {
  std::lock_guard lock(mu_);
  std::erase_if(rapl_, [&](const auto& entry) {
    return std::ranges::find(listed, entry.first) == listed.end();
  });
}

// With Root "/srv/tree", "/proc/cpuinfo" becomes "/srv/tree/proc/cpuinfo". For the real root the
// path is returned as given, without cleaning.
std::string SystemRoot::rooted(std::string_view path) const {
  if (isRealRoot()) {
    return std::string(path);
  }
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return base::cleanPath(Root + "/" + std::string(path));
}

std::vector<std::string> SystemRoot::glob(std::string_view pattern) const {
  return base::globBelow(Root, pattern, *files);
}

Result<std::string> SystemRoot::resolve(const std::string& path) const {
  return files->resolveBelow(isRealRoot() ? "/" : Root, path);
}

Error SystemRoot::replaceOwned(const std::string& path, std::string_view data, mode_t mode) const {
  Error err = files->replaceFile(path, data, mode);
  // `is` looks through joined causes, so the match holds although writeFileAtomic wraps
  // errNotDurable together with the sync failure. Other errors mean the replacement failed and go
  // to the caller.
  if (err && base::is(err, base::errNotDurable)) {
    // An empty std::function throws when called, so a root without a `warn` drops the problem
    // silently.
    if (warn) {
      warn(err);
    }
    return {};
  }
  return err;
}

}  // namespace zel::appliance
