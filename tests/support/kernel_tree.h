// A generated appliance tree served through FUSE with the manners of sysfs, so the daemon meets
// what the kernel does and a plain file never would: a write stores a whole value or fails, an
// attribute refuses values outside its range with EINVAL and a read-only one refuses writes with
// EACCES even for root, and every read returns the value of the moment from offset 0.
// On top of that, faults a test switches on and off while the daemon runs.
//
// The tree is built as usual (TreeBuilder) in a backing directory; tests keep changing it there
// (temperatures, speeds), and the mount shows each change at once. Attribute paths given to the
// fault calls are tree paths ("/sys/class/hwmon/hwmon3/pwm2"); links on the way are resolved,
// and the last element may be a pattern ("temp*_input").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel::testing {

enum class Access { Read, Write };

// One write that reached an attribute or device, in order; `error` 0 when it was stored. A
// read-only attribute refused at its opening shows with an empty value and EACCES.
struct KernelWrite {
  std::string path;  // tree path as the kernel resolved it
  std::string value;
  int error = 0;
};

// Why no kernel tree can be mounted here; empty when it can.
std::string kernelTreeUnavailable();

class KernelTree {
 public:
  // Mounts `backing` at `mountPoint` (created) in a mount namespace of this process's own when
  // one can be had, and serves it from a thread until destruction. Throws on failure.
  KernelTree(std::filesystem::path backing, std::filesystem::path mountPoint);
  ~KernelTree();
  KernelTree(const KernelTree&) = delete;
  KernelTree& operator=(const KernelTree&) = delete;

  const std::filesystem::path& mountPoint() const;

  // The `nth` access from now fails with `error`; with `persistent`, every later one too. An
  // attribute's read counts once per value read (from offset 0), a device's at every offset.
  void failAccess(std::string_view attribute, Access access, int error, int nth = 1,
                  bool persistent = true);
  // The driver keeps at most `maximum` of what is written.
  void clampWrites(std::string_view attribute, int64_t maximum);
  // Every stored write to `written` sets `changed` to `value` (a channel taken back into
  // automatic mode).
  void changeAfterWrite(std::string_view written, std::string_view changed, int64_t value);
  // Writing exactly `value` fails with `error`.
  void refuseValue(std::string_view attribute, int64_t value, int error);
  // Each read waits `delay` before it answers.
  void delayReads(std::string_view attribute, std::chrono::milliseconds delay);
  // Reads end early: nothing is returned.
  void shortReads(std::string_view attribute);
  // Every fault off; what the tree holds stays.
  void clearFaults();

  // The writes since the last call.
  std::vector<KernelWrite> takeWrites();

  // The hwmon device behind the class entry `classPath` ("/sys/class/hwmon/hwmon3") goes away
  // as on a driver unload.
  void unloadHwmon(std::string_view classPath);
  // ... and comes back as the next free hwmon number; returns its new class path.
  std::string reloadHwmon();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::testing
