/*
 * Runs real programs, mostly short shell scripts, and checks what the runner reports about them:
 * exit status or signal, captured output, deadlines, stop requests and the cleanup of processes
 * left behind. A program that ran and failed still gives a ProcessResult, while one that could not
 * be started or reaped gives an Error; mustRun is for tests that expect the former. Scripts print
 * their process ids so that a test can look at those processes after the runner has returned. The
 * last test covers the search for a program along a path list without starting anything.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::base {
namespace {

using namespace std::chrono_literals;

// A bound no healthy run comes near, even on a loaded machine.
constexpr auto kGenerous = 20s;

// args holds what follows the program name, so the script is the operand of -c. The 60 s limit
// turns a hung script into a failed test instead of a stuck one.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.timeout = 60s;
  return spec;
}

// A non-zero exit or a signal is still a result. Only an Error fails here, and the caller then
// gets a default ProcessResult, so its own expectations still run.
ProcessResult mustRun(const ProcessSpec& spec, const std::stop_token& stop = {}) {
  Result<ProcessResult> result = run(spec, stop);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ProcessResult{};
}

// Whether `pid` has ended (gone, or a zombie waiting for a parent that may never reap it).
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // A stat file that cannot be opened or read means that the process is gone.
  if (!std::getline(stat, text)) {
    return true;
  }
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. The state letter follows after one space: in "123 (sleep) Z
  // 1" the parenthesis is at 10 and the Z at 12.
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

// Whether `pid`, a child of this process, has been reaped: no such child is left to wait for.
bool reaped(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child runs and its pid if it had ended but was not yet collected;
  // both count as not reaped. In the second case this call itself collects the child, so asking
  // again would give true.
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds bound = kGenerous) {
  // The steady clock keeps the bound right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// Reading stops at the first character that is not a digit, such as the newline after the pid.
// Text without a leading number gives 0, so callers must test for a positive value before using
// it.
pid_t parsePid(std::string_view text) {
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

TEST(ProcessTest, ReportsExitStatusAndCapturesBothStreams) {
  ProcessResult ok = mustRun(ProcessSpec{.program = "true"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.signal, 0);
  EXPECT_FALSE(ok.exitError());

  ProcessResult failed = mustRun(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_EQ(failed.out, "out\n");
  EXPECT_EQ(failed.err, "err\n");
  EXPECT_EQ(failed.exitError().message(), "exit status 3");
  EXPECT_FALSE(failed.timedOut || failed.stopped || failed.outTruncated || failed.errTruncated);

  // $$ is the shell's own pid, so the shell dies from the signal. exitCode is then -1 and the
  // signal number is reported separately.
  ProcessResult signalled = mustRun(shell("kill -HUP $$"));
  EXPECT_EQ(signalled.exitCode, -1);
  EXPECT_EQ(signalled.signal, SIGHUP);
  EXPECT_EQ(signalled.exitError().message(), "signal: hangup");
}

TEST(ProcessTest, MergedStderrKeepsWriteOrder) {
  // The writes alternate between the two streams, so the expected order only comes out if both go
  // into the same pipe.
  ProcessSpec spec = shell("echo a; echo b >&2; echo c; echo d >&2");
  spec.mergeStderr = true;
  ProcessResult result = mustRun(spec);
  EXPECT_EQ(result.out, "a\nb\nc\nd\n");
  EXPECT_EQ(result.err, "");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  // After -c and the script, the shell takes the next argument as $0 and the rest as "$@", so the
  // loop has to name both. The brackets make the empty argument visible.
  ProcessSpec spec = shell(R"(for a in "$0" "$@"; do printf '[%s]' "$a"; done)");
  spec.args.insert(spec.args.end(), {"zero", "two words", "", "*", "$HOME"});
  EXPECT_EQ(mustRun(spec).out, "[zero][two words][][*][$HOME]");
}

TEST(ProcessTest, FeedsLargeInputWhileDrainingOutput) {
  // cat echoes as it reads, so neither side can finish unless both directions flow at once.
  std::string input;
  // Builds 3 MiB, far more than a pipe holds. The running numbers make a lost or swapped block
  // show up in the comparison.
  for (int i = 0; input.size() < size_t{3} * 1024 * 1024; ++i) {
    input += std::to_string(i) + "\n";
  }
  // The cap of 8 MiB lies above the input size, so truncation cannot play a part.
  ProcessSpec spec{.program = "cat", .stdinData = input, .outputCap = 8 << 20, .timeout = 60s};
  ProcessResult result = mustRun(spec);
  EXPECT_EQ(result.exitCode, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of megabytes of
  // text.
  EXPECT_TRUE(result.out == input) << "got " << result.out.size() << " of " << input.size();
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  // 4 MiB do not fit into the pipe, so the runner is still writing when the child goes away. The
  // write then meets a closed pipe, and a SIGPIPE left at its default action would end the test
  // program.
  const std::string input(4 << 20, 'x');
  for (const char* script : {"exit 0", "head -c 10 >/dev/null; echo read"}) {
    ProcessSpec spec = shell(script);
    spec.stdinData = input;
    ProcessResult result = mustRun(spec);
    EXPECT_EQ(result.exitCode, 0) << script;
    EXPECT_EQ(result.signal, 0) << script;
  }
  // Without data the child reads an empty input, not ours.
  EXPECT_EQ(mustRun(shell("wc -c")).out, "0\n");
}

TEST(ProcessTest, ExtraFilesAreSealedAndReadFromTheStartAtTheNextDescriptors) {
  const std::string large(200000, 'y');
  // The extra files become descriptors 3 and 4, in list order. The final wc opens descriptor 4
  // again through /dev/fd and still counts 200000 bytes, so the refused truncation changed
  // nothing. Descriptor 5 must not exist.
  ProcessSpec spec = shell(
      "cat /dev/fd/3; echo; wc -c <&4; "
      "echo more >&3 2>/dev/null || echo write refused; "
      "true 2>/dev/null >/dev/fd/4 || echo truncation refused; "
      "wc -c < /dev/fd/4; [ -e /proc/$$/fd/5 ] || echo no more");
  spec.extraFiles = {"first file", large};
  ProcessResult result = mustRun(spec);
  EXPECT_EQ(result.out, "first file\n200000\nwrite refused\ntruncation refused\n200000\nno more\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ProcessTest, OutputBeyondTheCapIsDiscardedWithoutBlockingTheChild) {
  // Of 300000 bytes the first 1000 are kept and the rest is read and thrown away; otherwise the
  // child would block in its write and not reach the "done". The cap counts per stream, so the 10
  // bytes on stderr stay whole. Zero bytes show that output is not cut at a terminator.
  ProcessSpec spec = shell("head -c 300000 /dev/zero; head -c 5 /dev/zero >&2; echo done >&2");
  spec.outputCap = 1000;
  ProcessResult result = mustRun(spec);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, std::string(1000, '\0'));
  EXPECT_TRUE(result.outTruncated);
  EXPECT_EQ(result.err, std::string(5, '\0') + "done\n");
  EXPECT_FALSE(result.errTruncated);

  ProcessSpec exact = shell("printf 12345");
  // Output that exactly fills the cap is not truncated.
  exact.outputCap = 5;
  ProcessResult full = mustRun(exact);
  EXPECT_EQ(full.out, "12345");
  EXPECT_FALSE(full.outTruncated);
}

TEST(ProcessTest, DeadlineKillsTheWholeProcessGroupAndEveryDescendantAndReapsTheChild) {
  // The shell reports itself and its background child, then waits for it. A child that starts
  // a session of its own has left the process group, and must end all the same.
  for (const char* start : {"sleep 300", "setsid sleep 300", "setsid sh -c 'sleep 300 & wait'"}) {
    SCOPED_TRACE(start);
    // Both pids are printed before the wait, so they are already in the pipe when the deadline
    // strikes.
    ProcessSpec spec = shell(std::string(start) + " & echo $$ $!; wait");
    // The script would otherwise last 300 s, so returning within kGenerous shows that the kill
    // ended it.
    spec.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = mustRun(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.exitError().message(), "signal: killed");
    std::istringstream pids(result.out);
    pid_t child = 0;
    pid_t background = 0;
    ASSERT_TRUE(pids >> child >> background) << result.out;
    // The shell is our own child and must already be reaped when run returns. The background
    // process is not our child: its end can come a little later, and it may remain as a zombie, so
    // it is polled through /proc instead.
    EXPECT_TRUE(reaped(child));
    EXPECT_TRUE(waitUntil([&] { return processEnded(background); }));
  }
}

TEST(ProcessTest, KillingOnlyTheChildLeavesItsChildrenAndDoesNotWaitForTheirOutput) {
  // The background sleep keeps the output pipe open after the shell is killed.
  ProcessSpec spec = shell("sleep 300 & echo $!; wait");
  spec.timeout = 200ms;
  spec.killProcessGroup = false;
  ProcessResult result = mustRun(spec);
  EXPECT_TRUE(result.timedOut);
  const pid_t background = parsePid(result.out);
  // Needed before the kill at the end: pid 0 would address the test's own process group.
  ASSERT_GT(background, 0) << result.out;
  // The survivor shows that only the shell was killed. It would sleep on for 300 s, so the test
  // ends it itself.
  EXPECT_FALSE(processEnded(background));
  ::kill(background, SIGKILL);
}

TEST(ProcessTest, StopRequestKillsAndReapsTheChild) {
  zel::testing::TempDir dir;
  // The script creates this file once it is running, so the stop request arrives during the run
  // and not before the start, which takes the other path tested at the end.
  const std::filesystem::path marker = dir.path() / "started";
  std::stop_source source;
  // The thread uses dir, marker and source by reference. It is declared after them and therefore
  // joined before they are destroyed. If the marker never appears it gives up without a stop, and
  // the script's own time limit ends the run.
  std::jthread stopper([&] {
    if (waitUntil([&] { return std::filesystem::exists(marker); })) {
      source.request_stop();
    }
  });
  // The pid is printed before the marker is created, so it is in the output by the time the stop
  // comes.
  ProcessResult result =
      mustRun(shell("echo $$; touch '" + marker.string() + "'; sleep 300"), source.get_token());
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  const pid_t child = parsePid(result.out);
  ASSERT_GT(child, 0) << result.out;
  EXPECT_TRUE(reaped(child));

  // A token that is already stopped gives an errCanceled error and no result, whereas a stop
  // during the run gives a result with stopped set.
  Result<ProcessResult> late = run(ProcessSpec{.program = "true"}, source.get_token());
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), errCanceled));
}

TEST(ProcessTest, WaitForExitGivesUpOnARunningChildAndReapsAnEndedOne) {
  // Goes through both ways of waiting: with a pidfd, and with -1, where the wait has to look at
  // the child periodically.
  for (const bool withPidfd : {true, false}) {
    SCOPED_TRACE(withPidfd ? "pidfd" : "periodic check");
    std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    pid_t pid = 0;
    // Spawned directly and not through run, because the test needs a child that nothing else waits
    // for.
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ), 0);
    UniqueFd exitFd(withPidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    // Without this, a failing pidfd_open would give -1 and the first round would silently test the
    // periodic check as well.
    ASSERT_EQ(static_cast<bool>(exitFd), withPidfd);

    // Still running: the wait ends at its bound and leaves the child alone.
    Result<std::optional<int>> running = detail::waitForExit(pid, exitFd.get(), 50ms);
    ASSERT_THAT(running, zel::testing::IsOk());
    // Reaching the bound is a success with an empty value, not an error.
    EXPECT_EQ(*running, std::nullopt);
    EXPECT_FALSE(processEnded(pid));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Result<std::optional<int>> killed = detail::waitForExit(pid, exitFd.get(), kGenerous);
    ASSERT_THAT(killed, zel::testing::IsOk());
    ASSERT_TRUE(killed->has_value());
    // The first star opens the Result and the second the optional. What is left is the raw wait
    // status, which needs the W macros.
    EXPECT_TRUE(WIFSIGNALED(**killed) && WTERMSIG(**killed) == SIGKILL);
    EXPECT_TRUE(reaped(pid));

    // The child was collected by the wait before, so this one fails at once with an error instead
    // of reporting a child that is still running.
    EXPECT_THAT(detail::waitForExit(pid, exitFd.get(), 50ms),
                zel::testing::HasMessage("wait: no child processes"));
  }
}

TEST(ProcessTest, KilledChildThatDoesNotExitIsReportedNotWaitedFor) {
  // A child that survives SIGKILL needs a process stuck in the kernel, which a test cannot
  // make. So the wait is replaced by one that finds the child still running, as the real wait
  // does at its bound (checked above). This shows the runner kills first, then gives up and
  // reports instead of blocking; it does not show a real unkillable child being left behind.
  ProcessSpec spec = shell("sleep 300");
  spec.timeout = 100ms;
  spec.reapTimeout = 1500ms;
  pid_t waitedFor = 0;
  std::chrono::milliseconds bound{};
  // Answers at once that the child is still running, so the test does not spend the 1.5 s. It
  // keeps the pid and the bound for the expectations below.
  const detail::WaitForExit stillRunning = [&](pid_t pid, int, std::chrono::milliseconds b) {
    waitedFor = pid;
    bound = b;
    return Result<std::optional<int>>(std::nullopt);
  };

  Result<ProcessResult> result = detail::run(spec, {}, stillRunning);
  // Shows that the replacement was called. It also guards the waitpid below, for which pid 0 would
  // mean any child in the test's process group.
  ASSERT_GT(waitedFor, 0);
  EXPECT_EQ(bound, spec.reapTimeout);
  EXPECT_THAT(result, zel::testing::HasMessage(fmt::format(
                          "/bin/sh (pid {}) did not exit within 1.5s of SIGKILL", waitedFor)));
  EXPECT_THAT(result, zel::testing::Is(errNotReaped));

  // The runner left the child to us, already sent SIGKILL.
  int status = 0;
  // waitpid gives 0 until the child has ended and its pid exactly once after that. This also
  // collects the child, so no zombie stays behind.
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(waitedFor, &status, WNOHANG) == waitedFor; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessTest, EnvironmentIsInheritedOrReplaced) {
  ProcessSpec inherit{.program = "/usr/bin/env"};
  std::string expected;
  // The comparison is exact, so it covers the order of the entries as well as their content.
  for (const std::string& entry : environment()) {
    expected += entry + "\n";
  }
  EXPECT_EQ(mustRun(inherit).out, expected);

  // For a repeated name the last entry wins and keeps its own place: A=1 and B=x go, leaving A=2,
  // C=3, B=y=z. The name ends at the first equals sign, so the value of B is "y=z". Nothing
  // inherited is added.
  ProcessSpec replaced{.program = "/usr/bin/env",
                       .env = std::vector<std::string>{"A=1", "B=x", "A=2", "C=3", "B=y=z"}};
  EXPECT_EQ(mustRun(replaced).out, "A=2\nC=3\nB=y=z\n");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  zel::testing::TempDir dir;
  ProcessSpec spec{.program = "pwd", .workDir = dir.path().string()};
  // canonical resolves links, since the temporary directory may itself be reached through one.
  EXPECT_EQ(mustRun(spec).out, std::filesystem::canonical(dir.path()).string() + "\n");

  // A directory that cannot be entered is an error from run itself, not an exit code of the child.
  spec.workDir = (dir.path() / "missing").string();
  Result<ProcessResult> missing = run(spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + spec.workDir + ": no such file or directory");
}

TEST(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // Deliberately opened without close-on-exec: the runner must still keep it from the child.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // The daemon blocks SIGTERM in its threads; the child must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  // A signal mask is inherited across fork and exec, so without a reset in the runner the child
  // would start with SIGTERM blocked. The old mask is kept and put back after the run.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  // With SIGTERM still blocked, the shell would survive its own kill and end normally, and signal
  // would be 0.
  ProcessResult result = mustRun(shell("[ -e /proc/$$/fd/" + std::to_string(leaked.get()) +
                                       " ] && echo leaked; kill -TERM $$"));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.signal, SIGTERM);
}

TEST(ProcessTest, ProgramsThatCannotStart) {
  zel::testing::TempDir dir;
  // A file created by a stream has no execute permission, so starting it must be refused.
  const std::filesystem::path plain = dir.path() / "plain";
  { std::ofstream(plain) << "#!/bin/sh\n"; }

  struct Case {
    std::string program;
    std::string message;
  };
  // A bare name is searched for along $PATH and fails with "exec:". A name with a slash goes
  // straight to the start, which fails with "fork/exec" and the system's reason.
  const Case cases[] = {
      {"zel-no-such-program", R"(exec: "zel-no-such-program": executable file not found in $PATH)"},
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
      {dir.path().string(), "fork/exec " + dir.path().string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    Result<ProcessResult> result = run(ProcessSpec{.program = c.program});
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Callers can tell the two failures apart by kind: errNotFound for a search without a hit,
  // errNotExist for a given path that is not there.
  EXPECT_TRUE(is(run(ProcessSpec{.program = "zel-no-such-program"}).error(), errNotFound));
  EXPECT_TRUE(is(run(ProcessSpec{.program = "/nonexistent/prog"}).error(), errNotExist));
}

TEST(LookPathTest, SearchesLikeGoExecLookPath) {
  zel::testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directories(bin / "tool");  // a directory is never the program
  std::filesystem::create_directories(other);
  // The inner block closes the file before its mode is set. Setting the mode explicitly makes it
  // independent of the umask.
  const auto makeFile = [](const std::filesystem::path& path, mode_t mode) {
    { std::ofstream(path) << "#!/bin/sh\n"; }
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  };
  // Comes first on the search path but is not executable, so the search has to go on to the copy
  // in other.
  makeFile(bin / "plain", 0644);
  makeFile(other / "plain", 0755);
  makeFile(other / "tool", 0700);
  const std::string searchPath = bin.string() + ":" + other.string();

  EXPECT_EQ(lookPathIn("plain", searchPath).value_or("?"), (other / "plain").string());
  EXPECT_EQ(lookPathIn("tool", searchPath).value_or("?"), (other / "tool").string());
  // Entries that end in a slash must not lead to a double slash in the result.
  EXPECT_EQ(lookPathIn("tool", bin.string() + "/:" + other.string() + "/").value_or("?"),
            (other / "tool").string());

  struct Failure {
    std::string name;
    std::string path;
    std::string message;
  };
  // A bare name that fails gets the same message whether it is absent or merely not executable. A
  // name with a slash ignores the search path, and its message gives the exact reason.
  const Failure failures[] = {
      {"missing", searchPath, R"(exec: "missing": executable file not found in $PATH)"},
      {"plain", "", R"(exec: "plain": executable file not found in $PATH)"},
      {"plain", bin.string(), R"(exec: "plain": executable file not found in $PATH)"},
      {(bin / "plain").string(), searchPath,
       "exec: " + std::string("\"") + (bin / "plain").string() + "\": permission denied"},
      {(bin / "gone").string(), searchPath,
       "exec: \"" + (bin / "gone").string() + "\": stat " + (bin / "gone").string() +
           ": no such file or directory"},
      {(bin / "tool").string(), searchPath,
       "exec: \"" + (bin / "tool").string() + "\": is a directory"},
  };
  for (const auto& f : failures) {
    Result<std::string> found = lookPathIn(f.name, f.path);
    ASSERT_FALSE(found) << f.name << " in " << f.path << " gave " << *found;
    EXPECT_EQ(found.error().message(), f.message);
  }

  // A program found through a relative entry is refused, as Go refuses it.
  const std::string relative =
      std::filesystem::relative(other, std::filesystem::current_path()).string();
  ASSERT_FALSE(relative.starts_with('/'));
  // The first entry has no such program, and the second finds one through a relative path. The hit
  // becomes an error instead of being used or skipped.
  Result<std::string> dotted = lookPathIn("tool", "/nonexistent:" + relative);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(),
            R"(exec: "tool": cannot run executable found relative to current directory)");
}

}  // namespace
}  // namespace zel::base
