// The daemon: start-up, the long-running tasks, and the stop with its restore.
#include <fmt/format.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>

#include "backend/service/commands.h"
#include "backend/service/daemon.h"
#include "backend/service/notify.h"
#include "internal/appliance/metrics.h"
#include "internal/appliance/server.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace zel::service {
namespace {

using appliance::Manager;
using base::Error;
using base::Logger;

// How long the read-only tasks get, after the restore, to end.
constexpr std::chrono::seconds kReaderStopBound{5};
// How often the metrics file is written: the node exporter's usual scrape interval.
constexpr std::chrono::seconds kMetricsFilePeriod{15};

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

// SIGINT and SIGTERM, blocked in every thread and read from a signalfd by the main thread. One
// that comes during start-up waits there until start-up is done; further ones during the
// restore stay pending and are never acted on.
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

// The service manager's variable `name`, taken out of the environment.
std::optional<std::string> takeEnvironment(const char* name) {
  std::optional<std::string> value;
  if (const char* text = std::getenv(name)) {
    value = text;
  }
  ::unsetenv(name);
  return value;
}

// The service manager's messages, sent from several tasks. A failed send is logged once and
// never stops the daemon: it runs the same without a manager listening.
class Notifications {
 public:
  Notifications(ServiceNotifier notifier, const Logger& logger)
      : notifier_(std::move(notifier)), logger_(logger) {}
  [[nodiscard]] bool enabled() const { return notifier_.enabled(); }
  void send(std::string_view state) {
    if (Error err = notifier_.send(state); err && !failureLogged_.exchange(true)) {
      logger_.logf("service manager notification failed: {}", err.message());
    }
  }

 private:
  ServiceNotifier notifier_;
  const Logger& logger_;
  std::atomic<bool> failureLogged_ = false;
};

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

// A killed run can leave a save's temporary file beside the configuration and the state, and
// the socket's private directory beside the socket; none is ever read, so they go at start.
void removeLeftovers(const std::string& config, const std::string& state, const std::string& socket,
                     const std::string& metricsFile, const Logger& logger) {
  auto dirOf = [](const std::string& path) {
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    return dir.empty() ? std::string(".") : dir.native();
  };
  std::vector<base::Sweep> sweeps;
  std::vector<std::string> seen;
  for (const std::string& file : {config, state, metricsFile}) {
    if (file.empty()) {
      continue;
    }
    std::string dir = dirOf(file);
    if (std::ranges::find(seen, dir) == seen.end()) {
      sweeps.push_back(base::removeLeftoverTemporaries(dir));
      seen.push_back(std::move(dir));
    }
  }
  sweeps.push_back(base::removeLeftoverSocketDirectories(dirOf(socket),
                                                         appliance::socketDirectoryPrefix(socket),
                                                         appliance::kSocketInPrivateDirectory));
  std::vector<std::string> removed;
  std::vector<std::string> failures;
  for (base::Sweep& sweep : sweeps) {
    std::ranges::move(sweep.removed, std::back_inserter(removed));
    for (const Error& failure : sweep.failures) {
      failures.push_back(failure.message());
    }
  }
  if (!removed.empty()) {
    logger.logf("removed leftovers of an earlier run: {}", fmt::join(removed, ", "));
  }
  if (!failures.empty()) {
    logger.logf("could not remove leftovers of an earlier run: {}", fmt::join(failures, "; "));
  }
}

// Writes the metrics to `path` now and every kMetricsFilePeriod, each time whole (the node
// exporter never reads half a file), readable by the exporter's own user. A failure is logged
// when it first occurs and when it ends.
void metricsFileLoop(const std::stop_token& stop, Manager& m, const Logger& logger,
                     const std::string& path) {
  nameThread("zel-metrics");
  std::string failure;
  do {
    const Error err = base::writeFileAtomic(path, appliance::metricsExposition(m), 0644);
    std::string now = base::saved(err) ? std::string() : err.message();
    if (now != failure) {
      if (now.empty()) {
        logger.logf("metrics file {} written again", path);
      } else {
        logger.logf("metrics file failed: {}", now);
      }
      failure = std::move(now);
    }
  } while (m.sys.clock->sleepFor(stop, kMetricsFilePeriod));
}

}  // namespace

Error serve(std::span<const std::string> args, std::ostream& err) {
  // Blocked before anything else, so a stop during start-up is not the default death that
  // would leave the first apply in place without its restore.
  StopSignals signals;
  if (signals.fd() < 0) {
    return Error::wrap("signalfd", Error::fromErrno(errno));
  }
  ServerResult serverResult;
  if (serverResult.fd() < 0) {
    return Error::wrap("eventfd", Error::fromErrno(errno));
  }
  // Meant for this process alone: a child that inherited them (a button script, smartctl)
  // could send the service manager messages as if from the daemon. Taken before any thread
  // starts, as the environment is not safe to change while another thread may read it.
  const std::string notifySocket = takeEnvironment("NOTIFY_SOCKET").value_or("");
  const std::optional<std::chrono::microseconds> watchdog = watchdogInterval(
      takeEnvironment("WATCHDOG_USEC"), takeEnvironment("WATCHDOG_PID"), ::getpid());

  base::FlagSet flags("serve", err);
  const std::string& config = flags.stringFlag("config", "", "config file");
  const std::string& state = flags.stringFlag("state", "", "state file");
  const std::string& socket = flags.stringFlag("socket", "", "Unix socket");
  const std::string& webRoot = flags.stringFlag("web-root", "", "static web root");
  const std::string& logPath = flags.stringFlag("log", "", "log file");
  const std::string& root =
      flags.stringFlag("sys-root", "/", "alternate system root (testing only)");
  const std::string& metricsFile = flags.stringFlag(
      "metrics-file", "", "Prometheus metrics file, rewritten every 15 s (node exporter textfile)");
  if (Error e = flags.parse(args)) {
    return e;
  }
  if (config.empty() || state.empty() || socket.empty() || webRoot.empty()) {
    return Error("--config, --state, --socket and --web-root are required");
  }
  if (Error e = requireRoot()) {
    return e;
  }
  // Shared with the storage readers, which may outlive this function (see DaemonTasks).
  std::shared_ptr<const Logger> logger;
  if (logPath.empty()) {
    logger = std::make_shared<const Logger>(Logger::toStderr());
  } else {
    auto opened = Logger::openFile(logPath);
    if (!opened) {
      return opened.error();
    }
    logger = std::make_shared<const Logger>(std::move(*opened));
  }

  removeLeftovers(config, state, socket, metricsFile, *logger);

  const std::shared_ptr<Manager> manager =
      makeManager({.root = root, .configPath = config, .statePath = state});
  Manager& m = *manager;
  m.sys.warn = [logger](const Error& problem) { logger->logf("warning: {}", problem.message()); };
  Notifications notify(ServiceNotifier(notifySocket), *logger);
  auto cfg = m.LoadOrCreateConfig();
  if (!cfg) {
    return cfg.error();
  }
  notify.send("STATUS=applying configuration");
  std::string_view running = "STATUS=running";
  if (Error e = m.ApplyCurrent()) {
    logger->logf(
        "initial apply failed; continuing in degraded mode so configuration can be repaired: {}",
        e.message());
    running = "STATUS=running degraded: the initial apply failed";
  }
  logger->logf("started version={} interval={}s", m.Version, cfg->ReapplySeconds);

  appliance::Server server{.manager = &m,
                           .Socket = socket,
                           .WebRoot = webRoot,
                           .BasePath = "/app/zel-module",
                           .Logger = &*logger,
                           .OnListening = [&notify, running] {
                             notify.send("READY=1");
                             notify.send(running);
                           }};
  const base::Clock& clock = *m.sys.clock;
  LoopProgress fanProgress("fan", clock.monotonic());
  LoopProgress buttonProgress("button", clock.monotonic());
  DaemonTasks tasks(clock, kReaderStopBound);
  tasks.startWriter([&](std::stop_token stop) {
    nameThread("zel-http");
    serverResult.put(appliance::ListenAndServe(server, std::move(stop)));
  });
  tasks.startWriter([&](std::stop_token stop) { reapplyLoop(std::move(stop), m, *logger, clock); });
  tasks.startWriter(
      [&](std::stop_token stop) { fanLoop(std::move(stop), m, *logger, clock, fanProgress); });
  // The buttons flash the LED and run actions that apply: a writer.
  tasks.startWriter(
      [&](std::stop_token stop) { gpioLoop(stop, m, *logger, clock, buttonProgress); });
  // The storage tasks only read.
  tasks.startReader([manager, logger](std::stop_token stop) {
    storageLoop(stop, *manager, *logger, *manager->sys.clock);
  });
  tasks.startReader([manager](std::stop_token stop) {
    storageActivityLoop(stop, *manager, *manager->sys.clock);
  });
  tasks.startReader(
      [manager](std::stop_token stop) { historyLoop(stop, *manager, *manager->sys.clock); });
  if (!metricsFile.empty()) {
    tasks.startReader([manager, logger, metricsFile](std::stop_token stop) {
      metricsFileLoop(stop, *manager, *logger, metricsFile);
    });
  }

  if (watchdog && notify.enabled()) {
    // A writer only so that it ends with the loops it watches, before the restore.
    tasks.startWriter([&, interval = *watchdog](std::stop_token stop) {
      const std::array<const LoopProgress*, 2> loops{&fanProgress, &buttonProgress};
      watchdogLoop(
          stop, clock, interval, loops, [&notify] { notify.send("WATCHDOG=1"); }, *logger);
    });
  }

  const base::Result<Woken> woken = waitForStop(signals.fd(), serverResult.fd());
  notify.send("STOPPING=1");
  if (!woken) {
    logger->logf("waiting for a stop failed: {}: restoring captured power and fan settings",
                 woken.error().message());
  } else {
    logger->log(*woken == Woken::Signal
                    ? "stopping: restoring captured power and fan settings"
                    : "server stopped: restoring captured power and fan settings");
  }
  const DaemonTasks::Stopped stopped =
      tasks.stopAndRestore([&] { return restoreOnStop(m, *logger); });
  if (stopped.overran > 0) {
    logger->logf("{} read-only tasks still running {}s after the stop; not waiting for them",
                 stopped.overran, kReaderStopBound.count());
  }
  if (!woken) {
    return Error::join({woken.error(), stopped.restored});
  }
  if (*woken == Woken::Signal) {
    return stopped.restored;
  }
  return Error::join({serverResult.take(), stopped.restored});
}

}  // namespace zel::service
