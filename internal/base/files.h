// File helpers shared by every hardware subsystem: reading sysfs-style attributes, writing
// control values with read-back, replacing owned files atomically, and lexical path cleaning.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"

namespace zel::base {

// What stat(2) tells about a file that the callers here need.
struct FileInfo {
  mode_t type = 0;  // the S_IFMT bits
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // st_mtim and st_ctim, in nanoseconds since 1970
  int64_t changedNanos = 0;
  [[nodiscard]] bool isDir() const noexcept { return S_ISDIR(type); }
  [[nodiscard]] bool isRegular() const noexcept { return S_ISREG(type); }
  [[nodiscard]] bool isSocket() const noexcept { return S_ISSOCK(type); }
  [[nodiscard]] bool sameFile(const FileInfo& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
  // The same file, not written or changed since: what a cache of its content checks.
  [[nodiscard]] bool sameVersion(const FileInfo& other) const noexcept {
    return sameFile(other) && size == other.size && modifiedNanos == other.modifiedNanos &&
           changedNanos == other.changedNanos;
  }
};

// The most readFile returns: far above any sysfs attribute, /proc/cpuinfo of a big machine or
// a configuration document with its scripts.
inline constexpr size_t kMaxFileBytes = 16 << 20;

// "saved, but the directory could not be synced": the new file is in place and readable, and
// only a crash right now could still lose it. Errors that report it wrap this value.
extern const Error errNotDurable;

// A directory held by a descriptor (O_PATH), with the path it was opened by: what it holds can
// be read without walking that path, and its links, again. Holding it also keeps its inode from
// being handed to another directory. Nothing is held when it could not be opened; reads then go
// by the path.
class HeldDir {
 public:
  HeldDir() = default;
  explicit HeldDir(std::string path);
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // `name` inside, by path.
  [[nodiscard]] std::string pathOf(std::string_view name) const;

 private:
  std::string path_;
  UniqueFd fd_;
};

// Access to hardware and system files, by host path. The real one talks to the kernel; tests
// wrap it to inject failures (EIO, EACCES, a kernel that clamps what it reads back).
class FileAccess;
// The operating system's files.
const FileAccess& osFiles() noexcept;
// The same, with openat2 refused with `errnum`, for tests of what seccomp sandboxes get.
[[nodiscard]] std::unique_ptr<FileAccess> osFilesRefusingOpenat2(int errnum);

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // The whole content of a regular file, at most kMaxFileBytes. Anything else (a FIFO, a device
  // node, a directory) is refused without blocking. Errors are "open PATH: reason" or
  // "read PATH: reason".
  [[nodiscard]] virtual Result<std::string> readFile(const std::string& path) const = 0;
  // As readFile of `dir.pathOf(name)`, errors included. The operating system's files open it
  // relative to the held descriptor; a layer that works by path (a test's) goes by the path.
  [[nodiscard]] virtual Result<std::string> readFileIn(const HeldDir& dir,
                                                       std::string_view name) const {
    return readFile(dir.pathOf(name));
  }
  // Writes all of `data` to an existing file, truncating it; a missing file is an error, never
  // created (control files are the kernel's, not ours).
  [[nodiscard]] virtual Error writeFile(const std::string& path, std::string_view data) const = 0;
  // Replaces an owned file atomically (see writeFileAtomic).
  [[nodiscard]] virtual Error replaceFile(const std::string& path, std::string_view data,
                                          mode_t mode) const = 0;
  // The names in `dir` without "." and "..", unsorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> readDir(const std::string& dir) const = 0;
  // Following links; lstat does not.
  [[nodiscard]] virtual Result<FileInfo> stat(const std::string& path) const = 0;
  [[nodiscard]] virtual Result<FileInfo> lstat(const std::string& path) const = 0;
  // `path` (a host path below `root`) with every link resolved as if `root` were "/", so an
  // absolute link target stays inside the tree. The answer is a host path below `root`.
  [[nodiscard]] virtual Result<std::string> resolveBelow(const std::string& root,
                                                         const std::string& path) const = 0;
};

// The file's text without leading and trailing white space.
[[nodiscard]] Result<std::string> readTrim(const std::string& path,
                                           const FileAccess& files = osFiles());
// A base-10 signed 64-bit integer; a parse failure is "parse PATH: ...".
[[nodiscard]] Result<int64_t> readInt(const std::string& path, const FileAccess& files = osFiles());
// The same for `name` in a held directory.
[[nodiscard]] Result<std::string> readTrimIn(const HeldDir& dir, std::string_view name,
                                             const FileAccess& files = osFiles());
[[nodiscard]] Result<int64_t> readIntIn(const HeldDir& dir, std::string_view name,
                                        const FileAccess& files = osFiles());
// Writes the decimal value, reads it back and fails with "kernel returned R instead of W" when
// the kernel kept another value.
[[nodiscard]] Error writeAndVerify(const std::string& path, int64_t value,
                                   const FileAccess& files = osFiles());

// Replaces `path` with `data` through an exclusively created temporary file in the same
// directory (".zel-module-*"), fsync and rename, then syncs the directory. Missing parent
// directories are created with mode 0700. No temporary file survives a failure, and the target
// is never modified in place. When only the final directory sync fails, the new file is in
// place and the error wraps errNotDurable.
[[nodiscard]] Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// What writeFileAtomic's temporary files are named: this prefix and six characters of mkstemp.
inline constexpr std::string_view kTemporaryPrefix = ".zel-module-";

// True when `name` is `prefix` followed by exactly six characters of the alphabet mkstemp and
// mkdtemp put in place of "XXXXXX" (ASCII letters and digits).
[[nodiscard]] bool isTemporaryName(std::string_view name, std::string_view prefix) noexcept;

// What a sweep for a killed run's leftovers did: the paths it removed, and why it could not
// remove others. A missing directory is nothing to sweep.
struct Sweep {
  std::vector<std::string> removed;
  std::vector<Error> failures;
};

// Removes from `dir` the regular files named like writeFileAtomic's temporaries, which a kill
// during a save leaves behind. Links are never followed (a link of that name stays, and so does
// its target), and anything but a regular file of that name is left alone.
[[nodiscard]] Sweep removeLeftoverTemporaries(const std::string& dir);

// Removes the directories named `prefix` + six characters in `dir` that a kill between creating
// and leaving a private directory left: only directories owned by this process's user that are
// empty or hold nothing but the socket `socketName`. Links are never followed.
[[nodiscard]] Sweep removeLeftoverSocketDirectories(const std::string& dir, std::string_view prefix,
                                                    std::string_view socketName);

// `value` as two-space indented JSON with a final newline, replaced atomically as above.
template <typename T>
[[nodiscard]] std::string jsonFileText(const T& value) {
  std::string data = json::marshalIndent(value);
  data += '\n';
  return data;
}
template <typename T>
[[nodiscard]] Error writeJSONAtomic(const std::string& path, const T& value, mode_t mode,
                                    const FileAccess& files = osFiles()) {
  return files.replaceFile(path, jsonFileText(value), mode);
}

// Whether a write succeeded in the sense that the new content is in place (it may still not be
// durable; see errNotDurable).
[[nodiscard]] inline bool saved(const Error& err) {
  return !err || is(err, errNotDurable);
}

// Creates `dir` and any missing parents with `mode`; existing directories are left alone.
[[nodiscard]] Error mkdirAll(const std::string& dir, mode_t mode);

// "message; err" with either side left out when empty.
[[nodiscard]] std::string combineError(const std::string& message, const Error& err);

// Lexical clean-up in the manner of Go's filepath.Clean: no doubled separators, no "."
// elements, ".." resolved lexically, no trailing separator; "" becomes ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// The paths matching `pattern`, an absolute path whose elements may hold the wildcards *, ? and
// [...], found below `root` (taken literally; "" or "/" is the real root). Sorted bytewise;
// directories that cannot be read contribute nothing.
[[nodiscard]] std::vector<std::string> globBelow(std::string_view root, std::string_view pattern,
                                                 const FileAccess& files = osFiles());

// Base-10 signed integer text as Go's strconv.ParseInt reads it (optional sign, digits only).
[[nodiscard]] Result<int64_t> parseInt64(std::string_view text);

}  // namespace zel::base
