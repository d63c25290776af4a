/*
 * Runs the daemon's periodic work and brings it to an ordered end. Each loop names its thread,
 * then alternates between a call on the Manager and a sleep that returns false once a stop is
 * requested, which is how the loop ends. The fan loop also publishes when its next pass is due,
 * and the watchdog loop reads such promises from its own thread to decide whether to ping. The
 * main thread blocks until a signal or the server's end wakes it; the task owner then stops
 * writers, restores, and gives readers a bounded time, in that order.
 */
#include "backend/service/daemon.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace zel::service {
namespace {

using base::Error;

constexpr std::chrono::seconds kDefaultReapplyInterval{30};
constexpr std::chrono::seconds kDefaultFanInterval{2};
constexpr std::chrono::seconds kStorageScanInterval{60};
constexpr std::chrono::seconds kActivityInterval{2};

using SharedConfig = base::Result<std::shared_ptr<const appliance::Config>>;

// A value out of range is replaced, not clamped: 300 is kept, but 301 gives 30 s. The result is
// tested before it is dereferenced, so a failed load takes the default too.
std::chrono::seconds reapplyInterval(const SharedConfig& cfg) {
  if (cfg && (*cfg)->ReapplySeconds >= 5 && (*cfg)->ReapplySeconds <= 300) {
    return std::chrono::seconds((*cfg)->ReapplySeconds);
  }
  return kDefaultReapplyInterval;
}

std::chrono::seconds fanInterval(const SharedConfig& cfg) {
  if (cfg && (*cfg)->Fan.PollSeconds >= 1 && (*cfg)->Fan.PollSeconds <= 10) {
    return std::chrono::seconds((*cfg)->Fan.PollSeconds);
  }
  return kDefaultFanInterval;
}

}  // namespace

void nameThread(const char* name) {
  // The result is dropped because a name is only a label: one over 15 bytes is refused and the
  // thread keeps the name it had.
  static_cast<void>(pthread_setname_np(pthread_self(), name));
}

void reapplyLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                 const base::Clock& clock) {
  nameThread("zel-reapply");
  // A missing file is created and an older one migrated; a save that came first is re-read
  // under the lock, never overwritten.
  while (clock.sleepFor(stop, reapplyInterval(m.LoadOrCreateSharedConfig()))) {
    // The sleep comes first, so the first pass runs one interval after the start. A failure does
    // not end the loop; the next pass tries again.
    if (Error err = m.ApplyCurrent()) {
      logger.logf("reapply failed: {}", err.message());
    }
  }
}

void fanLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
             const base::Clock& clock, LoopProgress& progress) {
  nameThread("zel-fans");
  // A configuration recreated with fan control off is safe: the cycle gives back the fans it
  // still holds. A failure that persists is logged once, not every second; the status shows it
  // throughout.
  std::string lastLogged;
  for (;;) {
    const std::chrono::seconds wait = fanInterval(m.LoadOrCreateSharedConfig());
    // Promised before the sleep, so a fan cycle that hangs leaves the old promise standing and the
    // watchdog sees it fall overdue.
    progress.expectNextPassBy(clock.monotonic() + wait);
    if (!clock.sleepFor(stop, wait)) {
      return;
    }
    Error err = m.ApplyFanCurrent();
    if (err && err.message() != lastLogged) {
      logger.logf("fan control failed: {}", err.message());
    }
    // Stored after a good cycle too, so an error that returns after a recovery is logged again.
    lastLogged = err.message();
  }
}

void storageLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                 const base::Clock& clock) {
  nameThread("zel-storage");
  do {
    const appliance::StorageStatus status = m.RefreshStorage(false, stop);
    if (!status.LastError.empty()) {
      logger.logf("storage refresh partially failed: {}", status.LastError);
    }
  } while (clock.sleepFor(stop, kStorageScanInterval));
}

void storageActivityLoop(const std::stop_token& stop, appliance::Manager& m,
                         const base::Clock& clock) {
  nameThread("zel-activity");
  // Unlike storageLoop, this sleeps before its first pass, so the first sample comes two seconds
  // after the start.
  while (clock.sleepFor(stop, kActivityInterval)) {
    m.RefreshStorageActivity();
  }
}

void historyLoop(const std::stop_token& stop, appliance::Manager& m, const base::Clock& clock) {
  nameThread("zel-history");
  while (clock.sleepFor(stop, appliance::kHistoryStep)) {
    m.SampleHistory();
  }
}

void watchdogLoop(const std::stop_token& stop, const base::Clock& clock,
                  base::Clock::Duration interval, std::span<const LoopProgress* const> loops,
                  const std::function<void()>& ping, const base::Logger& logger) {
  nameThread("zel-watchdog");
  // The loop whose stall was logged, or null while pings flow. Until no loop is overdue, a second
  // stalled loop is not logged, and the resume line names the first.
  const LoopProgress* withheldFor = nullptr;
  do {
    const base::Clock::Instant now = clock.monotonic();
    // The grace is the whole interval: with 10 s and a pass promised for second 100, pings go on
    // through second 110 and stop after it.
    const auto stuck = std::find_if(loops.begin(), loops.end(), [&](const LoopProgress* loop) {
      return loop->overdue(now, interval);
    });
    if (stuck == loops.end()) {
      if (withheldFor != nullptr) {
        logger.logf("watchdog: {} loop running again, pings resumed", withheldFor->name());
        withheldFor = nullptr;
      }
      ping();
    } else if (withheldFor == nullptr) {
      withheldFor = *stuck;
      logger.logf("watchdog: {} loop is not making progress, pings withheld", (*stuck)->name());
    }
  } while (clock.sleepFor(stop, interval / 2));
}

base::Result<Woken> waitForStop(int signalFd, int serverFd, const PollFunction& poll) {
  std::array<pollfd, 2> fds{{{signalFd, POLLIN, 0}, {serverFd, POLLIN, 0}}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      // Copied at once, because later calls may change errno.
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      return base::fail(Error::wrap("poll", Error::fromErrno(err)));
    }
    // Tests for any event, not just POLLIN: poll also reports errors and hang-ups here, and
    // ignoring them would make this loop spin.
    if (fds[0].revents != 0) {
      return Woken::Signal;
    }
    if (fds[1].revents != 0) {
      return Woken::ServerEnded;
    }
  }
}

DaemonTasks::DaemonTasks(const base::Clock& clock, base::Clock::Duration readerBound)
    : clock_(clock), readerBound_(readerBound) {}

// Stops the tasks without a restore; a caller that needs one must call stopAndRestore first.
DaemonTasks::~DaemonTasks() {
  stop_.request_stop();
  writers_.clear();
  static_cast<void>(joinReaders());
}

void DaemonTasks::startWriter(Body body) {
  // The lambda takes no argument, so the jthread does not pass its own token and the body sees the
  // shared `stop_`.
  writers_.emplace_back([body = std::move(body), stop = stop_.get_token()] { body(stop); });
}

void DaemonTasks::startReader(Body body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists; otherwise a quick reader could decrement first and wrap the
  // unsigned count.
  ++progress_->running;
  std::jthread thread(
      [body = std::move(body), stop = stop_.get_token(), ended, progress = progress_] {
        body(stop);
        // Set before the count drops, so when the last reader wakes joinReaders, the flags of all
        // counted readers are already set.
        ended->store(true);
        if (--progress->running == 0) {
          progress->allEnded.request_stop();
        }
      });
  readers_.push_back(Reader{std::move(thread), std::move(ended)});
}

DaemonTasks::Stopped DaemonTasks::stopAndRestore(const std::function<Error()>& restore) {
  stop_.request_stop();
  writers_.clear();
  Stopped stopped{.restored = restore()};
  // Runs whatever the restore returned, so a failed restore still leaves the readers their time to
  // end.
  stopped.overran = joinReaders();
  return stopped;
}

size_t DaemonTasks::joinReaders() {
  if (progress_->running != 0) {
    // The token serves as a wake-up: the sleep ends early when the last reader requests it, and
    // otherwise lasts the full bound.
    static_cast<void>(clock_.sleepFor(progress_->allEnded.get_token(), readerBound_));
  }
  size_t overran = 0;
  for (Reader& reader : readers_) {
    // A set flag means the body has returned, so this join waits only for the thread's last steps.
    if (reader.ended->load()) {
      reader.thread.join();
    } else {
      // Needed before the clear below, because a jthread's destructor joins and would block on a
      // reader that hangs.
      reader.thread.detach();
      ++overran;
    }
  }
  readers_.clear();
  return overran;
}

}  // namespace zel::service
