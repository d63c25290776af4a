// The daemon's moving parts that serve puts together: the re-apply loop, the wait for a stop,
// and the tasks with their stop sequence.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/appliance/manager.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"

namespace zel::service {

// Names the calling thread (at most 15 bytes) for ps, top and the benchmarks.
void nameThread(const char* name);

// When a control loop has promised its next pass: each pass announces its wait before it
// waits, so a loop stuck in a pass (or not running at all) falls behind its promise.
class LoopProgress {
 public:
  LoopProgress(std::string name, base::Clock::Instant start)
      : name_(std::move(name)), nextPassBy_(start) {}

  void expectNextPassBy(base::Clock::Instant due) { nextPassBy_.store(due); }
  // True when the promised pass is more than `grace` late at `now`.
  [[nodiscard]] bool overdue(base::Clock::Instant now, base::Clock::Duration grace) const {
    return now > nextPassBy_.load() + grace;
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<base::Clock::Instant> nextPassBy_;
};

// Calls `ping` at once and then every half `interval` until `stop`, but only while no loop in
// `loops` is overdue by more than `interval`; a stuck loop withholds the pings, so that the
// service manager restarts the daemon. Logs when the pings stop and when they resume.
void watchdogLoop(const std::stop_token& stop, const base::Clock& clock,
                  base::Clock::Duration interval, std::span<const LoopProgress* const> loops,
                  const std::function<void()>& ping, const base::Logger& logger);

// Re-applies the configuration every "reapply_seconds" (30 s when that is outside 5 to 300 or
// the configuration cannot be read) until `stop`; the interval is read afresh on every pass.
void reapplyLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                 const base::Clock& clock);

// Runs a fan control cycle every "poll_seconds" (2 s when that is outside 1 to 10 or the
// configuration cannot be read) until `stop`; the interval is read afresh before every wait,
// and promised to `progress`.
void fanLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
             const base::Clock& clock, LoopProgress& progress);

// Scans the drive slots at once and then every minute until `stop`; a scan with problems logs
// them in one line.
void storageLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                 const base::Clock& clock);
// Samples the drives' activity every two seconds until `stop`.
void storageActivityLoop(const std::stop_token& stop, appliance::Manager& m,
                         const base::Clock& clock);

// Samples the history every two seconds until `stop`, whether or not anyone reads it.
void historyLoop(const std::stop_token& stop, appliance::Manager& m, const base::Clock& clock);

// The button loop: polls the buttons every 100 ms while they are enabled, re-reading their
// configuration at most once a second, until `stop`. Confirmations are played by one task and
// the actions of released holds carried out one after another by another, so that neither
// delays polling. Each wait is promised to `progress` before it starts.
void gpioLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
              const base::Clock& clock, LoopProgress& progress);

using GPIOEventQueue = base::BoundedQueue<appliance::GPIOEvent>;

// One tick of the button loop after another, each at the time given; what the loop keeps
// between ticks. Feedback and action events go to the two queues, never waiting for room.
class GPIOPoller {
 public:
  GPIOPoller(appliance::Manager& m, const base::Logger& logger, GPIOEventQueue& feedback,
             GPIOEventQueue& actions)
      : m_(m), logger_(logger), feedback_(feedback), actions_(actions) {}

  void tick(base::Clock::Instant now);
  // Until the next tick: a poll period while the buttons are enabled, otherwise the time left
  // until the next configuration load.
  [[nodiscard]] base::Clock::Duration nextWait(base::Clock::Instant now) const;
  [[nodiscard]] bool portOpen() const { return port_.has_value(); }

 private:
  // Logs `err` with `prefix` unless it is the error logged last.
  void logOnce(std::string_view prefix, const base::Error& err);
  void dispatch(appliance::GPIOEvent event);

  appliance::Manager& m_;
  const base::Logger& logger_;
  GPIOEventQueue& feedback_;
  GPIOEventQueue& actions_;
  // The last document that loaded and its button section, planned for polling; disabled until
  // one loads. A load that gives the same document keeps the plan.
  std::shared_ptr<const appliance::Config> loaded_;
  appliance::gpioPollPlan plan_;
  std::optional<base::Clock::Instant> nextLoad_;
  std::optional<appliance::GPIOPortDevice> port_;
  std::string lastLogged_;
};

// The tasks behind the loop, each until `stop`: one plays the confirmations, one carries out
// the actions.
void playGPIOFeedbackEvents(const std::stop_token& stop, appliance::Manager& m,
                            const base::Logger& logger, GPIOEventQueue& feedback);
void runGPIOActions(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                    GPIOEventQueue& actions);

enum class Woken { Signal, ServerEnded };

using PollFunction = std::function<int(pollfd*, nfds_t, int)>;

// Waits until `signalFd` (the stop signals) or `serverFd` (the HTTP task's result) is ready,
// the signals first when both are. A poll failure other than EINTR ends the wait as an error.
[[nodiscard]] base::Result<Woken> waitForStop(int signalFd, int serverFd,
                                              const PollFunction& poll = ::poll);

// The daemon's tasks, sharing one stop request. Writers change hardware or the configuration
// and are joined before the restore, so that no apply can follow it. Readers only read; one
// can hang in the kernel (a child on a dying disk that cannot be reaped), so they are given a
// bounded time after the restore and then left to end with the process.
class DaemonTasks {
 public:
  using Body = std::function<void(std::stop_token)>;

  DaemonTasks(const base::Clock& clock, base::Clock::Duration readerBound);
  // Stops whatever is still running; joins the writers, and the readers as the stop does.
  ~DaemonTasks();
  DaemonTasks(const DaemonTasks&) = delete;
  DaemonTasks& operator=(const DaemonTasks&) = delete;

  void startWriter(Body body);
  // A reader may outlive its owner when it overruns the bound: `body` must own what it uses.
  void startReader(Body body);

  struct Stopped {
    base::Error restored;  // the restore's result
    size_t overran = 0;    // readers still running at the bound, left to end with the process
  };
  // Requests the stop of every task, joins the writers, runs `restore`, then waits up to the
  // bound for the readers.
  [[nodiscard]] Stopped stopAndRestore(const std::function<base::Error()>& restore);

 private:
  struct Reader {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Shared with the readers, which may outlive this object.
  struct ReaderProgress {
    std::atomic<size_t> running = 0;
    std::stop_source allEnded;  // requested when the last reader ends
  };

  // Joins the readers that end within the bound and detaches the others; how many overran.
  size_t joinReaders();

  const base::Clock& clock_;
  base::Clock::Duration readerBound_;
  std::stop_source stop_;
  std::vector<std::jthread> writers_;
  std::vector<Reader> readers_;
  std::shared_ptr<ReaderProgress> progress_ = std::make_shared<ReaderProgress>();
};

}  // namespace zel::service
