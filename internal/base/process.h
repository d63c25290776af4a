// Running external programs with arguments, environment, working directory, standard input,
// extra read-only files, a bounded capture of their output, a deadline and cancellation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zel::base {

// "executable file not found in $PATH", inside the error of `lookPath`.
extern const Error errNotFound;
// "context canceled": the stop was requested before the program could be started.
extern const Error errCanceled;
// "did not exit": a killed child still running after ProcessSpec::reapTimeout.
extern const Error errNotReaped;

struct ProcessSpec {
  // Looked up on PATH unless it contains a slash. Also the child's argv[0].
  std::string program{};
  std::vector<std::string> args{};
  // "NAME=value" entries; nullopt inherits this process's environment. For duplicate names the
  // last entry wins.
  std::optional<std::vector<std::string>> env{};
  // Empty: this process's working directory.
  std::string workDir{};
  // Fed to the child's standard input, which is then closed; without data the child reads
  // from /dev/null.
  std::string stdinData{};
  // Read-only files the child finds open at descriptors 3, 4, ... in this order (also as
  // /dev/fd/3, ...), each holding the given bytes and reading from its start. They are sealed
  // memory files: neither the child nor anything it starts can change them.
  std::vector<std::string> extraFiles{};
  // Bytes kept of standard output and of standard error; the rest is read and discarded.
  size_t outputCap = 1 << 20;
  // Zero means no deadline.
  std::chrono::milliseconds timeout{0};
  // Standard error goes into `out` together with standard output, in the order written.
  bool mergeStderr = false;
  // At the deadline or the stop, SIGKILL the child's whole process group (it always gets one
  // of its own) and every descendant still linked to it, also one that called setsid, rather
  // than the child alone. A descendant whose parent has already ended belongs to no tree.
  bool killProcessGroup = true;
  // How long to wait for the child to exit once it has been sent SIGKILL. A child stuck in the
  // kernel (a smartctl on a dying disk) cannot die, and its caller must not hang with it.
  std::chrono::milliseconds reapTimeout{5000};
};

struct ProcessResult {
  // The exit status, or -1 when a signal ended the child.
  int exitCode = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  // Killed because the deadline passed.
  bool timedOut = false;
  // Killed because the stop was requested.
  bool stopped = false;

  // The failure as "exit status 2" or "signal: killed"; no error for exit status 0.
  [[nodiscard]] Error exitError() const;
};

// Runs the program to its end, the deadline or the stop request, whichever comes first, and
// reaps it. An error means the program could not be started ("exec: \"smartctl\": executable
// file not found in $PATH", "fork/exec /x: permission denied", "chdir /d: ...", errCanceled),
// the runner itself failed, or the child was killed but did not exit within `reapTimeout`
// ("smartctl (pid 1234) did not exit within 5s of SIGKILL", wrapping errNotReaped); such a
// child is left behind unreaped and its output dropped. Otherwise how the program ended is in
// the result.
//
// Output is collected until the child has ended; whatever descendants that outlive it write
// afterwards is not waited for. The child starts with default signal dispositions, an empty
// signal mask and no descriptors beyond 0, 1, 2 and the extra files. Feeding a child that
// closed its input raises SIGPIPE in the calling thread only while that signal is blocked
// there; the pending signal is then taken back, so the process-wide disposition is never
// touched.
[[nodiscard]] Result<ProcessResult> run(const ProcessSpec& spec, const std::stop_token& stop = {});

namespace detail {

// Waits at most `bound` for the child `pid` to end and reaps it: its wait status, or nullopt
// while it is still running. `exitFd` is the child's pidfd, or -1 to look for the exit
// periodically instead.
using WaitForExit = std::function<Result<std::optional<int>>(pid_t pid, int exitFd,
                                                             std::chrono::milliseconds bound)>;
[[nodiscard]] Result<std::optional<int>> waitForExit(pid_t pid, int exitFd,
                                                     std::chrono::milliseconds bound);

// `run` with the wait for a killed child replaced, for tests: a child that cannot die cannot
// be made on demand.
[[nodiscard]] Result<ProcessResult> run(const ProcessSpec& spec, const std::stop_token& stop,
                                        const WaitForExit& waitForKilled);

}  // namespace detail

// Runs programs; tests substitute their own to inject failures or canned output.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  [[nodiscard]] virtual Result<ProcessResult> run(const ProcessSpec& spec,
                                                  std::stop_token stop) const = 0;
};

// The runner that starts real processes through `run`.
const ProcessRunner& osProcesses() noexcept;

// The path of the executable `name` as Go's exec.LookPath finds it: a name containing a slash
// is checked as it is; any other is searched in the directories of PATH. Errors read
// "exec: \"name\": executable file not found in $PATH" (wrapping errNotFound) or
// "exec: \"name\": <reason>".
[[nodiscard]] Result<std::string> lookPath(std::string_view name);
// The same with the search path given (a colon-separated list; an empty entry is ".").
[[nodiscard]] Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath);

// This process's environment as "NAME=value" entries.
[[nodiscard]] std::vector<std::string> environment();

}  // namespace zel::base
