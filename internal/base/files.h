// File helpers shared by every hardware subsystem: reading sysfs-style attributes, writing
// control values with read-back, replacing owned files atomically, and lexical path cleaning.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace zel::base {

// Access to hardware and system files. The real one talks to the kernel; tests wrap it to
// inject failures (EIO, EACCES, a kernel that clamps what it reads back).
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // The whole file. Errors are "open PATH: reason" or "read PATH: reason".
  [[nodiscard]] virtual Result<std::string> readFile(const std::string& path) const = 0;
  // Truncates or creates (mode 0600) the file and writes all of `data`.
  [[nodiscard]] virtual Error writeFile(const std::string& path, std::string_view data) const = 0;
};

// The operating system's files.
const FileAccess& osFiles() noexcept;

// The file's text without leading and trailing white space.
[[nodiscard]] Result<std::string> readTrim(const std::string& path,
                                           const FileAccess& files = osFiles());
// A base-10 signed 64-bit integer; a parse failure is "parse PATH: ...".
[[nodiscard]] Result<int64_t> readInt(const std::string& path, const FileAccess& files = osFiles());
// Writes the decimal value, reads it back and fails with "kernel returned R instead of W" when
// the kernel kept another value.
[[nodiscard]] Error writeAndVerify(const std::string& path, int64_t value,
                                   const FileAccess& files = osFiles());

// Replaces `path` with `data` through an exclusively created temporary file in the same
// directory (".zel-module-*"), fsync and rename, then syncs the directory. Missing parent
// directories are created with mode 0700. No temporary file survives a failure, and the target
// is never modified in place.
[[nodiscard]] Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// `value` as two-space indented JSON with a final newline, replaced atomically as above.
template <typename T>
[[nodiscard]] Error writeJSONAtomic(const std::string& path, const T& value, mode_t mode) {
  std::string data = json::marshalIndent(value);
  data += '\n';
  return writeFileAtomic(path, data, mode);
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
[[nodiscard]] std::vector<std::string> globBelow(std::string_view root, std::string_view pattern);

// Base-10 signed integer text as Go's strconv.ParseInt reads it (optional sign, digits only).
[[nodiscard]] Result<int64_t> parseInt64(std::string_view text);

}  // namespace zel::base
