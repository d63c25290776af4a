/*
 * Starts a program in the background with posix_spawn and follows it by polling. The constructor
 * prepares arguments, environment, output file and signal mask, then spawns; wait() is the one
 * place that reaps the process, and running() and the destructor both go through it. The exit
 * status is kept in status_ once known, so later calls answer from there.
 */
#include "tests/support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zel::testing {

namespace {

// The test's environment with `changes` ("NAME=value") added, or in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    // Drops inherited variables that `changes` names, so the merged list has no second, older
    // entry for them. Names are compared whole: a change to PATH leaves PATHEXT alone.
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const std::string& change) { return name(change) == name(current); })) {
      merged.emplace_back(current);
    }
  }
  merged.insert(merged.end(), changes.begin(), changes.end());
  return merged;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `strings`,
// which therefore has to outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

Daemon::Daemon(const std::string& binary, const std::vector<std::string>& args,
               std::filesystem::path outputFile, const std::vector<std::string>& environment)
    : outputFile_(std::move(outputFile)) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = pointers(argv);
  std::vector<std::string> env = environmentWith(environment);
  std::vector<char*> cenv = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added: standard output is opened first, then duplicated onto
  // standard error, so both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The test runner's own signal mask must not leak into the daemon.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int err = posix_spawn(&pid_, binary.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly. The attributes and actions are already
  // destroyed here, so throwing leaks neither.
  if (err != 0) {
    throw std::runtime_error("spawn " + binary + " failed");
  }
}

Daemon::~Daemon() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

void Daemon::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Daemon::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // A process can be reaped only once, which is why the loop is skipped when status_ is set. A
    // zero timeout still makes this one check.
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Daemon::running() {
  return !wait(std::chrono::milliseconds(0)).has_value();
}

std::string Daemon::output() const {
  std::ifstream in(outputFile_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last check, since the condition may have come true after the loop tested it.
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace zel::testing
