/*
 * Passes file operations on to base::osFiles() after checking what the test has injected, matching
 * paths by suffix. An injected failure comes first, then an overlay where one applies, then the
 * real file. Rules, logs and the state of a held read share one mutex, which is let go before the
 * real reads and writes, so another thread can go on using the fake meanwhile.
 */
#include "tests/support/fake_files.h"

#include <sys/stat.h>

#include <algorithm>

namespace zel::testing {
namespace {

// Gives the word used in the error text, which is not always the enumerator's name: replace
// reports "rename", and readDir and resolve both report "open".
std::string_view opName(FakeFiles::Op op) {
  switch (op) {
    case FakeFiles::Op::read:
      return "read";
    case FakeFiles::Op::write:
      return "write";
    case FakeFiles::Op::replace:
      return "rename";
    case FakeFiles::Op::readDir:
      return "open";
    case FakeFiles::Op::stat:
      return "stat";
    case FakeFiles::Op::lstat:
      return "lstat";
    case FakeFiles::Op::resolve:
      return "open";
  }
  return "?";
}

}  // namespace

void FakeFiles::fail(Op op, std::string suffix, int errnum) {
  std::lock_guard lock(mu_);
  failures_.push_back({op, std::move(suffix), errnum});
}

void FakeFiles::overlay(std::string suffix, std::string content) {
  std::lock_guard lock(mu_);
  overlays_.push_back({std::move(suffix), std::move(content)});
}

void FakeFiles::notDurable(std::string suffix) {
  std::lock_guard lock(mu_);
  notDurable_.push_back(std::move(suffix));
}

void FakeFiles::holdNextRead(std::string suffix) {
  std::lock_guard lock(mu_);
  holdSuffix_ = std::move(suffix);
  // Clears an earlier release too; otherwise the next held read would pass straight through.
  holding_ = released_ = false;
}

bool FakeFiles::waitUntilHeld(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return holding_; });
}

void FakeFiles::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

// Leaves the write logs and a pending hold as they are.
void FakeFiles::clearInjections() {
  std::lock_guard lock(mu_);
  failures_.clear();
  overlays_.clear();
  notDurable_.clear();
}

std::vector<FakeFiles::Write> FakeFiles::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<FakeFiles::Write> FakeFiles::replaces() const {
  std::lock_guard lock(mu_);
  return replaces_;
}

std::vector<std::string> FakeFiles::writtenNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(writes_.size());
  for (const Write& w : writes_) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is kept.
    // "/x/pwm1" written with "255" becomes "pwm1=255".
    names.push_back(w.path.substr(w.path.rfind('/') + 1) + "=" + w.data);
  }
  return names;
}

void FakeFiles::clearWrites() {
  std::lock_guard lock(mu_);
  writes_.clear();
  replaces_.clear();
}

base::Error FakeFiles::injected(Op op, const std::string& path) const {
  std::lock_guard lock(mu_);
  // The earliest matching failure wins, unlike overlays, where the latest does. With no match the
  // empty Error returned below tests as false.
  for (const Failure& f : failures_) {
    if (f.op == op && path.ends_with(f.suffix)) {
      return base::Error::system(opName(op), path, f.errnum);
    }
  }
  return {};
}

std::optional<std::string> FakeFiles::overlaid(const std::string& path) const {
  std::lock_guard lock(mu_);
  // The latest overlay for a path wins.
  auto found = std::find_if(overlays_.rbegin(), overlays_.rend(),
                            [&](const Overlay& o) { return path.ends_with(o.suffix); });
  if (found == overlays_.rend()) {
    return std::nullopt;
  }
  return found->content;
}

base::Result<std::string> FakeFiles::readFile(const std::string& path) const {
  if (base::Error err = injected(Op::read, path)) {
    return base::fail(err);
  }
  auto content = overlaid(path);
  // The content is fetched before the hold, so a held read returns what was there before, even if
  // another thread changes the file while it waits.
  auto read = content ? base::Result<std::string>(*content) : base::osFiles().readFile(path);
  std::unique_lock lock(mu_);
  // An empty suffix means no hold is pending, and has to be excluded because every path ends with
  // it. Clearing it below limits the hold to one read.
  if (!holdSuffix_.empty() && path.ends_with(holdSuffix_)) {
    holdSuffix_.clear();
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  return read;
}

base::Error FakeFiles::writeFile(const std::string& path, std::string_view data) const {
  if (base::Error err = injected(Op::write, path)) {
    return err;
  }
  {
    // Logged before the real write, so an attempt that then fails is still listed. replaceFile
    // does the opposite and logs only after success.
    std::lock_guard lock(mu_);
    writes_.push_back({path, std::string(data)});
  }
  return base::osFiles().writeFile(path, data);
}

base::Error FakeFiles::replaceFile(const std::string& path, std::string_view data,
                                   mode_t mode) const {
  if (base::Error err = injected(Op::replace, path)) {
    return err;
  }
  if (base::Error err = base::osFiles().replaceFile(path, data, mode)) {
    return err;
  }
  std::lock_guard lock(mu_);
  replaces_.push_back({path, std::string(data)});
  // The new content is already in place and logged here, so the caller gets an error although the
  // file has changed.
  for (const std::string& suffix : notDurable_) {
    if (path.ends_with(suffix)) {
      return base::Error::withCause(
          path + " is saved, but may not survive a power loss: sync: " + base::errnoText(EIO),
          base::Error::join({base::errNotDurable, base::Error::fromErrno(EIO)}));
    }
  }
  return {};
}

// Lists the real directory only; a file that exists just as an overlay does not appear.
base::Result<std::vector<std::string>> FakeFiles::readDir(const std::string& dir) const {
  if (base::Error err = injected(Op::readDir, dir)) {
    return base::fail(err);
  }
  return base::osFiles().readDir(dir);
}

base::Result<base::FileInfo> FakeFiles::stat(const std::string& path) const {
  if (base::Error err = injected(Op::stat, path)) {
    return base::fail(err);
  }
  // Only the type is set for an overlaid path; the other fields keep their defaults.
  if (overlaid(path)) {
    return base::FileInfo{.type = S_IFREG};
  }
  return base::osFiles().stat(path);
}

base::Result<base::FileInfo> FakeFiles::lstat(const std::string& path) const {
  if (base::Error err = injected(Op::lstat, path)) {
    return base::fail(err);
  }
  if (overlaid(path)) {
    return base::FileInfo{.type = S_IFREG};
  }
  return base::osFiles().lstat(path);
}

base::Result<std::string> FakeFiles::resolveBelow(const std::string& root,
                                                  const std::string& path) const {
  // The suffix is matched against `path` alone, not `root`, and overlays play no part.
  if (base::Error err = injected(Op::resolve, path)) {
    return base::fail(err);
  }
  return base::osFiles().resolveBelow(root, path);
}

}  // namespace zel::testing
