// The one file-access fake: the real files underneath, with what a test needs on top — a path
// that fails with an errno, a path that reads as a fixed text (a kernel that clamps, a file
// served from memory), a save that lands but is not durable, and a log of the writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"

namespace zel::testing {

class FakeFiles final : public base::FileAccess {
 public:
  enum class Op { read, write, replace, readDir, stat, lstat, resolve };
  struct Write {
    std::string path;
    std::string data;
  };

  // Every later `op` on a path that ends with `suffix` fails with `errnum`, as
  // "<op> PATH: <reason>".
  void fail(Op op, std::string suffix, int errnum);
  // Reads of a path ending with `suffix` give `content`, whatever was written: a value the
  // kernel keeps, or a file that exists only here (stat and lstat then see a regular file).
  void overlay(std::string suffix, std::string content);
  // Replacing a path ending with `suffix` puts the new file in place, then reports that the
  // directory could not be synced (an error wrapping errNotDurable).
  void notDurable(std::string suffix);
  // The next read of a path ending with `suffix` waits, once it has been made, until release();
  // for interleaving another thread at exactly that point.
  void holdNextRead(std::string suffix);
  // Waits (real time, up to `bound`) until a read is held; false when none came.
  bool waitUntilHeld(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  void release();
  // Forgets every failure, overlay and not-durable path given so far.
  void clearInjections();
  // Every control-file write that got past the injected failures (whatever the kernel then
  // said), in order; replaced owned files apart.
  [[nodiscard]] std::vector<Write> writes() const;
  [[nodiscard]] std::vector<Write> replaces() const;
  // The writes as "NAME=data" with the file name alone, for short expectations.
  [[nodiscard]] std::vector<std::string> writtenNames() const;
  void clearWrites();

  base::Result<std::string> readFile(const std::string& path) const override;
  base::Error writeFile(const std::string& path, std::string_view data) const override;
  base::Error replaceFile(const std::string& path, std::string_view data,
                          mode_t mode) const override;
  base::Result<std::vector<std::string>> readDir(const std::string& dir) const override;
  base::Result<base::FileInfo> stat(const std::string& path) const override;
  base::Result<base::FileInfo> lstat(const std::string& path) const override;
  base::Result<std::string> resolveBelow(const std::string& root,
                                         const std::string& path) const override;

 private:
  struct Failure {
    Op op;
    std::string suffix;
    int errnum;
  };
  struct Overlay {
    std::string suffix;
    std::string content;
  };
  [[nodiscard]] base::Error injected(Op op, const std::string& path) const;
  [[nodiscard]] std::optional<std::string> overlaid(const std::string& path) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::string holdSuffix_;
  mutable bool holding_ = false;
  mutable bool released_ = false;
  std::vector<Failure> failures_;
  std::vector<Overlay> overlays_;
  std::vector<std::string> notDurable_;
  mutable std::vector<Write> writes_;
  mutable std::vector<Write> replaces_;
};

}  // namespace zel::testing
