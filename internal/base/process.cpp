/*
 * Runs a child process to its end, feeding its standard input from memory and capturing its
 * output, and finds executables along a search path. detail::run prepares pipes and sealed memory
 * files, spawns the child, then stays in one poll loop that moves data and watches for the exit, a
 * stop request and the deadline. Signals go to the pid only while the child is still unreaped,
 * since the number could be reused afterwards. A stop or timeout after the spawn is a flag in a
 * normal result; failed system calls come back as an Error.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/quote.h"

namespace zel::base {

// errCanceled is returned only when the stop was requested before anything was spawned; a later
// stop sets ProcessResult::stopped instead. The other two are given as the cause of a more
// detailed error.
const Error errNotFound("executable file not found in $PATH");
const Error errCanceled("context canceled");
const Error errNotReaped("did not exit");

namespace {

// Upper limit of one read or one write of input, so that a busy stream cannot keep the loop from
// serving the others.
constexpr size_t kChunk = size_t{64} * 1024;
// The child's descriptor of the first extra file.
constexpr int kFirstExtraFd = 3;
// Without a pidfd to report the child's exit, the loop looks for it this often.
constexpr int kExitCheckMillis = 20;

Error osError(std::string_view op, int errnum) {
  return Error::fromErrno(errnum, fmt::format("{}: {}", op, errnoText(errnum)));
}

// An empty Error means that the file can be executed by the effective user.
Error findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return Error::system("stat", file, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error::fromErrno(EISDIR);
  }
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) {
    return {};
  }
  // ENOSYS and EPERM are taken to mean that the check itself is unavailable, so the mode bits
  // decide: one execute bit of the three is enough. Other errors are the answer about the file.
  if (errno != ENOSYS && errno != EPERM) {
    return Error::fromErrno(errno);
  }
  if ((st.st_mode & 0111) != 0) {
    return {};
  }
  return Error::fromErrno(EACCES);
}

// The last entry of each name, at the place of that last entry.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  // The views point into `env`, which outlives the set. Walking backwards makes the first sighting
  // the last entry: A=1, B=2, A=3 keeps A=3 and B=2, and the final reversal gives B=2, A=3. An
  // entry without '=' is its own name as a whole.
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : std::views::reverse(env)) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (seen.insert(name).second) {
      kept.push_back(entry);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// An empty descriptor means that the end is closed or was never opened; the run loop relies on
// this to skip it.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose end kept by this process (`parentEnd`) does not block.
Result<Pipe> makePipe(UniqueFd Pipe::*parentEnd) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return fail(osError("pipe", errno));
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only one end is changed, as O_NONBLOCK in pipe2 would apply to both and the child would meet
  // EAGAIN on its standard streams.
  const int fd = (pipe.*parentEnd).get();
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return fail(osError("fcntl", errno));
  }
  return pipe;
}

// A memory file holding `data`, sealed against any change, at a descriptor no lower than
// `lowest`: moving the extra files into place in the child then never overwrites one not yet
// moved. Written with pwrite so that its offset, which the child shares, stays at the start.
Result<UniqueFd> sealedFile(std::string_view data, int lowest) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused.
  UniqueFd fd(::memfd_create("extra-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    return fail(osError("memfd_create", errno));
  }
  for (size_t written = 0; written < data.size();) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + written, data.size() - written,
                               static_cast<off_t>(written));
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // A write of zero bytes sets no errno, so it is reported as a full device.
      return fail(osError("write", n == 0 ? ENOSPC : errno));
    }
  }
  // Must follow the writing, which F_SEAL_WRITE forbids from here on; F_SEAL_SEAL fixes the set of
  // seals itself.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return fail(osError("fcntl", errno));
  }
  // With two extra files `lowest` is 5: a file that landed on 4 is duplicated to 5 or above, and
  // the assignment closes 4.
  if (fd.get() < lowest) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
    if (!moved) {
      return fail(osError("fcntl", errno));
    }
    fd = std::move(moved);
  }
  return fd;
}

// The parent of each process now running, read from /proc.
std::unordered_map<pid_t, pid_t> parentsOfAll() {
  // Not an atomic snapshot: a process that exits between the listing and the read of its stat file
  // is left out. If /proc cannot be opened the map is empty, and killTree then reaches only the
  // root and its group.
  std::unordered_map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    // Names that are not entirely a number, such as "self", are not processes.
    if (auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        err != std::errc{} || end != name.data() + name.size()) {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) {
      continue;
    }
    // The last parenthesis ends the name: "42 (a) b) S 7" leaves " S 7", so the state is S and the
    // parent 7.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) {
      parents.emplace(pid, parent);
    }
  }
  return parents;
}

// SIGKILLs `root`'s process group and every descendant of `root`, also those that left the
// group or the session (setsid). Each one found is stopped first, so that none can fork a child
// the search has already passed; the search repeats until it finds no one new.
void killTree(pid_t root) {
  ::kill(-root, SIGSTOP);
  // `root` must be unreaped and lead its own process group, which the spawn attributes in
  // detail::run arrange; otherwise the negative pid would address some other group or none.
  std::unordered_set<pid_t> stopped{root};
  for (bool foundMore = true; foundMore;) {
    foundMore = false;
    const std::unordered_map<pid_t, pid_t> parents = parentsOfAll();
    // The map has no useful order, so a grandchild may be visited before its parent is known. With
    // 11 under root 10 and 12 under 11, visiting 12 first misses it, and the next pass adds it.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, parent] : parents) {
        if (stopped.contains(parent) && stopped.insert(pid).second) {
          ::kill(pid, SIGSTOP);
          grew = foundMore = true;
        }
      }
    }
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed. The group signal after this loop
  // reaches members whose own parent has exited and whom the parent links no longer tie to the
  // root.
  for (const pid_t pid : stopped) {
    ::kill(pid, SIGKILL);
  }
  ::kill(-root, SIGKILL);
}

// One captured output stream.
struct Capture {
  // Owns the descriptor but only refers to the string and the flag, which must outlive it.
  UniqueFd fd;
  std::string& data;
  bool& truncated;
  size_t cap;

  void append(const char* bytes, size_t size) {
    // With a cap of 10 and 8 bytes held, 5 new bytes leave room for 2 and set `truncated`. The
    // inner minimum keeps the subtraction from wrapping. Bytes past the cap are still read and
    // dropped, so the child does not block on a full pipe.
    const size_t kept = std::min(size, cap - std::min(cap, data.size()));
    data.append(bytes, kept);
    truncated = truncated || kept < size;
  }
  // One read; end of file (or a read error) closes the stream.
  void readChunk() {
    std::array<char, kChunk> buffer;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      // EAGAIN and EINTR leave the stream open for the next poll.
      append(buffer.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }
  // Takes what the pipe holds now, without waiting for writers that are still alive.
  void drain() {
    // The amount is asked for once, so a surviving descendant that keeps writing cannot prolong
    // the loop.
    int available = 0;
    if (fd && ::ioctl(fd.get(), FIONREAD, &available) == 0) {
      std::array<char, kChunk> buffer;
      while (available > 0) {
        const ssize_t n = ::read(fd.get(), buffer.data(),
                                 std::min(buffer.size(), static_cast<size_t>(available)));
        if (n <= 0) {
          break;
        }
        append(buffer.data(), static_cast<size_t>(n));
        available -= static_cast<int>(n);
      }
    }
    fd.reset();
  }
};

// write(2) with SIGPIPE blocked in this thread; a SIGPIPE it raises is taken back from the
// pending set so that it is never delivered.
ssize_t writeWithoutSigpipe(int fd, std::string_view data) {
  sigset_t sigpipe;
  ::sigemptyset(&sigpipe);
  ::sigaddset(&sigpipe, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  // A SIGPIPE pending before the write came from elsewhere and must be left in place.
  const bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int writeErrno = errno;
  // Has to happen before the mask is restored, or the signal would be delivered at that moment.
  // The zero timeout makes this a check, not a wait.
  if (n < 0 && writeErrno == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (::sigtimedwait(&sigpipe, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The caller tells EAGAIN and EINTR from a closed pipe by errno, which the signal calls may have
  // changed.
  errno = writeErrno;
  return n;
}

// Ties the spawn actions and attributes to a scope so that each early return frees them; a copy
// would destroy them twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }

  // Records the first failure of the calls made while setting up.
  void check(int result) {
    // The posix_spawn functions return the error number and do not use errno, so the results can
    // be gathered here and tested once before the spawn.
    if (error == 0) {
      error = result;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = 0;
};

int remainingMillis(std::chrono::steady_clock::time_point deadline) {
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the poll loop spin until the
  // deadline. A past deadline gives 0, as a negative number would make poll wait forever.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

class OsProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& spec, std::stop_token stop) const override {
    return zel::base::run(spec, std::move(stop));
  }
};

}  // namespace

Error ProcessResult::exitError() const {
  // Looks only at the signal and the exit code, so a timed-out run reads as "signal: killed"; the
  // flags must be tested separately. The first letter of the system's description is lowered, and
  // a number stands in where there is none.
  if (signal != 0) {
    const char* description = ::sigdescr_np(signal);
    std::string text = description ? description : fmt::format("signal {}", signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return Error("signal: " + text);
  }
  if (exitCode != 0) {
    return Error(fmt::format("exit status {}", exitCode));
  }
  return {};
}

Result<ProcessResult> run(const ProcessSpec& spec, const std::stop_token& stop) {
  return detail::run(spec, stop, detail::waitForExit);
}

Result<std::optional<int>> detail::waitForExit(pid_t pid, int exitFd,
                                               std::chrono::milliseconds bound) {
  // Gives the raw wait status, or nullopt once the bound has passed. A status means that the child
  // is reaped and its pid must not be used again. A zero bound makes one check without waiting.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      return status;
    }
    if (waited < 0 && errno != EINTR) {
      return fail(osError("wait", errno));
    }
    const int left = remainingMillis(deadline);
    if (left == 0) {
      return std::nullopt;
    }
    if (exitFd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kExitCheckMillis)));
      continue;
    }
    // The pidfd turns readable at the exit, but the status still comes from waitpid on the next
    // pass.
    pollfd exited{exitFd, POLLIN, 0};
    if (::poll(&exited, 1, left) < 0 && errno != EINTR) {
      return fail(osError("poll", errno));
    }
  }
}

Result<ProcessResult> detail::run(const ProcessSpec& spec, const std::stop_token& stop,
                                  const WaitForExit& waitForKilled) {
  if (stop.stop_requested()) {
    return fail(errCanceled);
  }
  std::string path = spec.program;
  // A bare name is looked up in this process's PATH, even if spec.env holds another. A name with a
  // slash goes to the spawn as it is, where a relative one is resolved after the change to
  // workDir.
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(path);
    if (!found) {
      return fail(found.error());
    }
    path = std::move(*found);
  }
  // Checked here because a chdir that fails in the child would be reported under the program's
  // path.
  if (struct stat st{}; !spec.workDir.empty() && ::stat(spec.workDir.c_str(), &st) != 0) {
    return fail(Error::system("chdir", spec.workDir, errno));
  }

  ProcessResult result;
  Pipe input;
  if (!spec.stdinData.empty()) {
    Result<Pipe> pipe = makePipe(&Pipe::write);
    if (!pipe) {
      return fail(pipe.error());
    }
    input = std::move(*pipe);
  }
  Result<Pipe> outPipe = makePipe(&Pipe::read);
  if (!outPipe) {
    return fail(outPipe.error());
  }
  Pipe errPipe;
  if (!spec.mergeStderr) {
    Result<Pipe> pipe = makePipe(&Pipe::read);
    if (!pipe) {
      return fail(pipe.error());
    }
    errPipe = std::move(*pipe);
  }
  std::vector<UniqueFd> extraFiles;
  // Two extra files take 3 and 4 in the child, so 5 is both the lowest place for their originals
  // and the first descriptor to close.
  const int firstUnused = kFirstExtraFd + static_cast<int>(spec.extraFiles.size());
  for (const std::string& content : spec.extraFiles) {
    Result<UniqueFd> file = sealedFile(content, firstUnused);
    if (!file) {
      return fail(file.error());
    }
    extraFiles.push_back(std::move(*file));
  }
  // Wakes the wait below when the stop is requested.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return fail(osError("eventfd", errno));
  }

  SpawnSetup setup;
  // The child performs these actions in the order they are added. dup2 clears close-on-exec on the
  // new descriptor, so the copies survive the exec while the originals do not.
  if (input.read) {
    setup.check(::posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), 0));
  } else {
    setup.check(::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  setup.check(::posix_spawn_file_actions_adddup2(&setup.actions, outPipe->write.get(), 1));
  setup.check(::posix_spawn_file_actions_adddup2(
      &setup.actions, spec.mergeStderr ? outPipe->write.get() : errPipe.write.get(), 2));
  for (size_t i = 0; i < extraFiles.size(); ++i) {
    setup.check(::posix_spawn_file_actions_adddup2(&setup.actions, extraFiles[i].get(),
                                                   kFirstExtraFd + static_cast<int>(i)));
  }
  // Also closes descriptors that other code opened without close-on-exec.
  setup.check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstUnused));
  if (!spec.workDir.empty()) {
    setup.check(::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workDir.c_str()));
  }
  // The daemon blocks and handles signals of its own; the child starts clean, in a process
  // group of its own so that the whole group can be killed.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  setup.check(::posix_spawnattr_setsigdefault(&setup.attributes, &all));
  setup.check(::posix_spawnattr_setsigmask(&setup.attributes, &none));
  // Zero makes the child's pid its group id, which killTree depends on.
  setup.check(::posix_spawnattr_setpgroup(&setup.attributes, 0));
  // The three settings above have no effect without their flags.
  setup.check(::posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
  if (setup.error != 0) {
    return fail(osError("posix_spawn", setup.error));
  }

  std::vector<char*> argv;
  // The child sees the name as the caller gave it, not the path that was found.
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& arg : spec.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> envp;
  // No environment in the spec means inheriting this process's; an empty one gives the child no
  // variables. The pointers go into `env`, which must not change before the spawn.
  if (spec.env) {
    env = dedupEnv(*spec.env);
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             spec.env ? envp.data() : environ);
      rc != 0) {
    return fail(Error::system("fork/exec", path, rc));
  }
  // While this process held a write end, the output pipes would never reach end of file; while it
  // held the read end, writing input to a child that closed its own would not fail with EPIPE.
  input.read.reset();
  outPipe->write.reset();
  errPipe.write.reset();

  // Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers. Without a
  // pidfd (kernels before 5.3) the loop checks for the exit periodically instead.
  UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto wakeUp = [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
  };
  // If the stop was requested since the check at the top, the callback runs right here and the
  // first poll sees it. Its destructor waits for a callback in progress, and it is destroyed
  // before `wake`, so the descriptor stays valid for it.
  std::stop_callback onStop(stop, wakeUp);

  Capture out{std::move(outPipe->read), result.out, result.outTruncated, spec.outputCap};
  Capture err{std::move(errPipe.read), result.err, result.errTruncated, spec.outputCap};
  std::string_view pendingInput = spec.stdinData;
  // A timeout of zero or less means no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (spec.timeout > std::chrono::milliseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + spec.timeout;
  }

  int status = 0;
  Error loopError;
  // Each pass polls, moves data, checks for the exit and only then considers killing, so a child
  // that ended by itself just as the time ran out keeps its own status.
  while (true) {
    std::array<pollfd, 5> fds{};
    nfds_t count = 0;
    // Closed descriptors are skipped and give null. The array has a place for each of the five
    // calls below, so the returned pointers stay valid.
    const auto watch = [&](const UniqueFd& fd, short events) -> const pollfd* {
      if (!fd) {
        return nullptr;
      }
      fds[count] = pollfd{fd.get(), events, 0};
      return &fds[count++];
    };
    const pollfd* inputReady = watch(input.write, POLLOUT);
    const pollfd* outReady = watch(out.fd, POLLIN);
    const pollfd* errReady = watch(err.fd, POLLIN);
    const pollfd* stopReady = watch(wake, POLLIN);
    watch(exitFd, POLLIN);
    int waitMillis = deadline ? remainingMillis(*deadline) : -1;
    if (!exitFd) {
      waitMillis = waitMillis < 0 ? kExitCheckMillis : std::min(waitMillis, kExitCheckMillis);
    }
    // After EINTR `revents` is still zero everywhere and the pass does no input or output. Another
    // error leads to the kill below, unless the child has ended.
    if (::poll(fds.data(), count, waitMillis) < 0 && errno != EINTR) {
      loopError = osError("poll", errno);
    }

    // Any event counts, not just POLLOUT: when the child closes its input poll reports POLLERR,
    // and only the failing write gets the descriptor closed. For the outputs POLLHUP leads to end
    // of file in the same way.
    if (inputReady && inputReady->revents != 0) {
      const ssize_t n = writeWithoutSigpipe(input.write.get(), pendingInput.substr(0, kChunk));
      if (n > 0) {
        pendingInput.remove_prefix(static_cast<size_t>(n));
      }
      // Done, or the child closed its input (EPIPE): the rest is dropped.
      if (pendingInput.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        input.write.reset();
      }
    }
    if (outReady && outReady->revents != 0) {
      out.readChunk();
    }
    if (errReady && errReady->revents != 0) {
      err.readChunk();
    }

    const Result<std::optional<int>> ended = detail::waitForExit(pid, -1, {});
    if (!ended) {
      loopError = Error::join({std::move(loopError), ended.error()});
      break;
    }
    // The child's exit ends the loop, not end of file, as descendants may hold the pipes open
    // indefinitely.
    if (*ended) {
      status = **ended;
      break;
    }
    // A stop takes precedence over the deadline, so at most one of the two flags is set.
    if (stopReady && stopReady->revents != 0) {
      result.stopped = true;
    } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      result.timedOut = true;
    } else if (!loopError) {
      continue;
    }
    if (spec.killProcessGroup) {
      killTree(pid);
    } else {
      ::kill(pid, SIGKILL);
    }
    // Bounded, because a process stuck inside the kernel may not die promptly even after SIGKILL.
    Result<std::optional<int>> killed = waitForKilled(pid, exitFd.get(), spec.reapTimeout);
    Error reapError;
    if (!killed) {
      reapError = killed.error();
    } else if (!*killed) {
      reapError = Error::withCause(fmt::format("{} (pid {}) did not exit within {} of SIGKILL",
                                               spec.program, pid, formatDuration(spec.reapTimeout)),
                                   errNotReaped);
    } else {
      status = **killed;
    }
    loopError = Error::join({std::move(loopError), std::move(reapError)});
    break;
  }
  // Needed on each way out of the loop: output written just before the exit may still be in the
  // pipes. It must precede the return, as the captures write into `result`.
  out.drain();
  err.drain();
  if (loopError) {
    return fail(std::move(loopError));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

const ProcessRunner& osProcesses() noexcept {
  static const OsProcessRunner runner;
  return runner;
}

Result<std::string> lookPath(std::string_view name) {
  const char* searchPath = ::getenv("PATH");
  return lookPathIn(name, searchPath ? searchPath : "");
}

Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath) {
  const auto failure = [&](Error cause) {
    return fail(Error::wrap(fmt::format("exec: {}", quote(name)), std::move(cause)));
  };
  if (name.find('/') != std::string_view::npos) {
    if (Error err = findExecutable(std::string(name))) {
      return failure(std::move(err));
    }
    return std::string(name);
  }
  // As a shell does: an empty list has no directories, an empty entry means ".".
  std::vector<std::string_view> dirs;
  // "/bin::/usr/bin" gives "/bin", "" and "/usr/bin", and a trailing colon gives a last empty
  // entry. Without a further colon the subtraction yields a huge count, which substr cuts to the
  // rest.
  for (size_t start = 0; !searchPath.empty();) {
    const size_t colon = searchPath.find(':', start);
    dirs.push_back(searchPath.substr(start, colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  for (std::string_view dir : dirs) {
    std::string candidate = cleanPath(fmt::format("{}/{}", dir.empty() ? "." : dir, name));
    // A candidate that is missing, a directory or not executable is passed over alike, so the
    // final error is errNotFound whatever the reason.
    if (!findExecutable(candidate)) {
      // A hit in a relative directory ends the search with an error; later directories are not
      // tried.
      if (!candidate.starts_with('/')) {
        return failure(Error("cannot run executable found relative to current directory"));
      }
      return candidate;
    }
  }
  return failure(errNotFound);
}

// The strings are copies in their original order. Overrides can be appended before passing the
// list as spec.env, since dedupEnv lets the last entry of a name win.
std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zel::base
