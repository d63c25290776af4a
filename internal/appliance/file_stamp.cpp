/*
 * Each note replaces the stat and its settled verdict together, so holds judges only the latest
 * read.
 */
#include "internal/appliance/file_stamp.h"

namespace zel::appliance {

void FileStamp::note(const base::FileInfo& file, base::Time readAt) {
  file_ = file;
  const int64_t readAtNanos = readAt.unixSeconds() * 1'000'000'000 + readAt.nanosecond();
  // An age of exactly 2 s settles; 1.9 s, or a change time after `readAt` (negative age), does
  // not.
  settled_ = readAtNanos - file.changedNanos >= std::chrono::nanoseconds(kSettleTime).count();
}

bool FileStamp::holds(const base::FileInfo& file) const {
  // False before any note and after forget.
  return settled_ && file_ && file.sameVersion(*file_);
}

void FileStamp::forget() {
  file_.reset();
  settled_ = false;
}

}  // namespace zel::appliance
