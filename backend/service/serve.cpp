// The daemon: start-up, the long-running tasks, and the stop with its restore.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <thread>
#include <vector>

#include "backend/service/commands.h"
#include "internal/appliance/server.h"
#include "internal/base/fd.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace zel::service {
namespace {

using appliance::Manager;
using base::Error;
using base::Logger;

constexpr std::chrono::seconds kDefaultReapplyInterval{30};

// Waits for `period` unless a stop is requested first; true when the task should go on.
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

void reapplyLoop(std::stop_token stop, Manager& m, const Logger& logger) {
  for (;;) {
    std::chrono::seconds interval = kDefaultReapplyInterval;
    if (auto cfg = m.LoadOrCreateConfig();
        cfg && cfg->ReapplySeconds >= 5 && cfg->ReapplySeconds <= 300) {
      interval = std::chrono::seconds(cfg->ReapplySeconds);
    }
    if (!sleepFor(stop, interval)) {
      return;
    }
    if (Error err = m.ApplyCurrent()) {
      logger.logf("reapply failed: {}", err.message());
    }
  }
}

// The HTTP task's final error, handed to the main thread (a queue of capacity one) with an
// eventfd the main thread can poll beside the signals.
class ServerResult {
 public:
  ServerResult() : ready_(::eventfd(0, EFD_CLOEXEC)) {}
  int fd() const { return ready_.get(); }
  void put(Error err) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(err);
    }
    const uint64_t one = 1;
    static_cast<void>(::write(ready_.get(), &one, sizeof one));
  }
  Error take() {
    std::lock_guard lock(mu_);
    return result_.value_or(Error());
  }

 private:
  base::UniqueFd ready_;
  std::mutex mu_;
  std::optional<Error> result_;
};

// SIGINT and SIGTERM, blocked in every thread and read from a signalfd by the main thread.
// Further signals during the restore stay pending and are never acted on.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
  }
  // Disarms: signals that came during the stop are dropped, later ones act as usual again.
  ~StopSignals() {
    const timespec now{};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return fd_.get(); }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  base::UniqueFd fd_;
};

enum class Woken { Signal, ServerEnded };

Woken waitForStop(const StopSignals& signals, const ServerResult& server) {
  std::array<pollfd, 2> fds{{{signals.fd(), POLLIN, 0}, {server.fd(), POLLIN, 0}}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      continue;  // EINTR
    }
    if (fds[0].revents != 0) {
      return Woken::Signal;
    }
    if (fds[1].revents != 0) {
      return Woken::ServerEnded;
    }
  }
}

// The restore of the stop sequence; state captured on other hardware counts as done.
Error restoreOnStop(Manager& m, const Logger& logger) {
  Error err = m.Restore();
  if (base::is(err, appliance::errCPUModelMismatch)) {
    logger.logf("restore skipped because saved state belongs to different hardware: {}",
                err.message());
    return {};
  }
  return err;
}

}  // namespace

Error serve(std::span<const std::string> args, std::ostream& err) {
  base::FlagSet flags("serve", err);
  const std::string& config = flags.stringFlag("config", "", "config file");
  const std::string& state = flags.stringFlag("state", "", "state file");
  const std::string& socket = flags.stringFlag("socket", "", "Unix socket");
  const std::string& webRoot = flags.stringFlag("web-root", "", "static web root");
  const std::string& logPath = flags.stringFlag("log", "", "log file");
  const std::string& root =
      flags.stringFlag("sys-root", "/", "alternate system root (testing only)");
  if (Error e = flags.parse(args)) {
    return e;
  }
  if (config.empty() || state.empty() || socket.empty() || webRoot.empty()) {
    return Error("--config, --state, --socket and --web-root are required");
  }
  if (Error e = requireRoot()) {
    return e;
  }
  std::optional<Logger> logger;
  if (logPath.empty()) {
    logger = Logger::toStderr();
  } else {
    auto opened = Logger::openFile(logPath);
    if (!opened) {
      return opened.error();
    }
    logger = std::move(*opened);
  }

  Manager m;
  m.sys.Root = root;
  m.sys.warn = [&](const Error& problem) { logger->logf("warning: {}", problem.message()); };
  m.ConfigPath = config;
  m.StatePath = state;
  m.Version = std::string(kVersion);
  auto cfg = m.LoadOrCreateConfig();
  if (!cfg) {
    return cfg.error();
  }
  if (Error e = m.ApplyCurrent()) {
    logger->logf(
        "initial apply failed; continuing in degraded mode so configuration can be repaired: {}",
        e.message());
  }
  logger->logf("started version={} interval={}s", m.Version, cfg->ReapplySeconds);

  // Block the stop signals before any task starts so that every thread inherits the mask.
  StopSignals signals;
  ServerResult serverResult;
  if (signals.fd() < 0 || serverResult.fd() < 0) {
    // Without them the daemon could never be stopped; restore what the start-up applied.
    Error setup = Error::wrap("set up stop signals", Error::fromErrno(errno));
    return Error::join({setup, restoreOnStop(m, *logger)});
  }
  appliance::Server server{.manager = &m,
                           .Socket = socket,
                           .WebRoot = webRoot,
                           .BasePath = "/app/zel-module",
                           .Logger = &*logger};
  std::vector<std::jthread> tasks;
  tasks.emplace_back(
      [&](std::stop_token stop) { serverResult.put(appliance::ListenAndServe(server, stop)); });
  tasks.emplace_back([&](std::stop_token stop) { reapplyLoop(stop, m, *logger); });
  // The fan, storage refresh, storage activity and button loops start here, in that order,
  // once fan control, the storage scan and the buttons exist.

  const Woken woken = waitForStop(signals, serverResult);
  logger->log(woken == Woken::Signal ? "stopping: restoring captured power and fan settings"
                                     : "server stopped: restoring captured power and fan settings");
  // Stop and join every task first, so that no apply can follow the restore.
  for (std::jthread& task : tasks) {
    task.request_stop();
  }
  tasks.clear();
  Error restored = restoreOnStop(m, *logger);
  if (woken == Woken::Signal) {
    return restored;
  }
  return Error::join({serverResult.take(), std::move(restored)});
}

}  // namespace zel::service
