// FileStamp: whether a file the system read is still the version it read, from one stat, so
// that a document read and decoded once is not read again while it stays as it was.
#pragma once

#include <chrono>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/time.h"

namespace zel::appliance {

// A version is the same file (device and inode) with the same size and modification and change
// times (nanoseconds): an atomic replace gives a new inode, and an edit in place a new change
// time, which no utility can set back. Timestamps are coarse, though (a clock tick, up to two
// seconds on some file systems), so an edit in place of the same size within the tick of the
// previous change would leave them equal. A version whose last change was less than
// `kSettleTime` before it was read is therefore never trusted: it is read again each time.
class FileStamp {
 public:
  static constexpr std::chrono::seconds kSettleTime{2};

  // `file` is what stat said just before the read that began at `readAt`.
  void note(const base::FileInfo& file, base::Time readAt);
  // Whether `file`, what stat says now, is the version noted, and that one settled.
  [[nodiscard]] bool holds(const base::FileInfo& file) const;
  void forget();

 private:
  std::optional<base::FileInfo> file_;
  bool settled_ = false;
};

}  // namespace zel::appliance
