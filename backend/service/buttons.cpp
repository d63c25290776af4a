// The button loop: polling, the confirmations and the actions of released holds.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "backend/service/daemon.h"
#include "internal/base/quote.h"

namespace zel::service {
namespace {

using appliance::GPIOEvent;
using base::Error;

// It is also the step holdSpan rounds to and the shortest wait nextWait returns, so a change here
// shows in the log and in the idle loop as well.
constexpr std::chrono::milliseconds kPollPeriod{100};
constexpr std::chrono::seconds kConfigReload{1};
// Confirmations are at most three per hold of each button; more waiting than this means the
// speaker hangs, and the newest are dropped rather than piling up.
constexpr size_t kFeedbackQueueCapacity = 8;

// A hold's length as the log shows it: to the nearest 100 ms, halves up.
std::string holdSpan(base::Clock::Duration held) {
  // The division truncates, so half a step is added first: 1240 ms becomes 1290 / 100 = 12 steps,
  // or 1.2 s, while 1250 ms becomes 13 steps, or 1.3 s.
  const auto step = std::chrono::duration_cast<base::Clock::Duration>(kPollPeriod);
  return base::formatDuration((held + step / 2) / step * step);
}

}  // namespace

void GPIOPoller::tick(base::Clock::Instant now) {
  if (!nextLoad_ || now >= *nextLoad_) {
    // Set before the load is tried, so a failing load is retried after a second, not on every
    // tick. Ticks in between go on with the last plan that was made.
    nextLoad_ = now + kConfigReload;
    auto cfg = m_.LoadOrCreateSharedConfig();
    if (!cfg) {
      logOnce("gpio config failed", cfg.error());
      return;
    }
    // This compares pointers, not contents: the plan is rebuilt only when the Manager hands out a
    // different document object.
    if (*cfg != loaded_) {
      plan_ = appliance::planGPIOPoll((*cfg)->GPIO);
      loaded_ = std::move(*cfg);
    }
  }
  if (!plan_.config.Enabled) {
    // An enabled plan later finds no port and opens it afresh, and with the last message cleared a
    // failure seen before the buttons were turned off is logged again.
    port_.reset();
    m_.ResetGPIO(false, false);
    lastLogged_.clear();
    return;
  }
  // The port stays open from tick to tick. A failed open returns with `port_` still empty, so the
  // next tick tries again, and logOnce keeps the repeats out of the log.
  if (!port_) {
    auto opened = appliance::GPIOPortDevice::open(m_.GPIOPortPath());
    if (!opened) {
      m_.ResetGPIO(true, false, opened.error());
      logOnce("gpio open failed", opened.error());
      return;
    }
    port_.emplace(std::move(*opened));
  }
  appliance::GPIOPollResult polled = m_.PollGPIO(plan_, &*port_, now);
  for (const appliance::GPIOOverlongPress& press : polled.overlongPresses) {
    logger_.logf(
        "gpio press ignored button={} duration={}: longer than any hold, its level now "
        "counts as released",
        press.ButtonID, holdSpan(press.Duration));
  }
  // Overlong presses are logged before this check, so they show even when the poll failed; events
  // are dispatched only after a poll without error.
  if (polled.error) {
    logOnce("gpio poll failed", polled.error);
    port_.reset();  // opened again on the next tick
    return;
  }
  for (GPIOEvent& event : polled.events) {
    dispatch(std::move(event));
  }
  // Only a complete pass gets here, so a lasting failure is logged once but one that comes back
  // after a good poll is logged again.
  lastLogged_.clear();
}

// With the buttons off and 400 ms left until the next load it returns 400 ms. Once the load is due
// the difference is zero or negative, and the poll period keeps the loop from spinning.
base::Clock::Duration GPIOPoller::nextWait(base::Clock::Instant now) const {
  if (plan_.config.Enabled || !nextLoad_) {
    return kPollPeriod;
  }
  // Nothing to poll: wake only to see whether the buttons were turned on.
  return std::max<base::Clock::Duration>(*nextLoad_ - now, kPollPeriod);
}

void GPIOPoller::logOnce(std::string_view prefix, const Error& err) {
  // Only the message is compared, so the same text under another prefix is not logged again.
  if (err.message() != lastLogged_) {
    logger_.logf("{}: {}", prefix, err.message());
    lastLogged_ = err.message();
  }
}

void GPIOPoller::dispatch(GPIOEvent event) {
  if (appliance::IsFeedback(event)) {
    logger_.logf("gpio hold confirmed button={} stage={}", event.ButtonID, event.Stage);
    if (!feedback_.tryPush(event)) {
      logger_.logf("gpio feedback unavailable button={} stage={}: gpio feedback queue is full",
                   event.ButtonID, event.Stage);
    }
    return;
  }
  logger_.logf("gpio event button={} stage={} duration={} action={}", event.ButtonID, event.Stage,
               holdSpan(event.Duration), event.Action);
  if (!actions_.tryPush(event)) {
    const Error full("gpio action queue is full");
    // Recorded in the Manager as well as logged, since a dropped action never reaches
    // runGPIOActions and so yields no result there.
    m_.SetGPIOActionError(full);
    logger_.logf("gpio action dropped button={} action={}: {}", event.ButtonID, event.Action,
                 full.message());
  }
}

void playGPIOFeedbackEvents(const std::stop_token& stop, appliance::Manager& m,
                            const base::Logger& logger, GPIOEventQueue& feedback) {
  nameThread("zel-feedback");
  while (std::optional<GPIOEvent> event = feedback.pop(stop)) {
    if (Error err = m.PlayGPIOFeedback(*event, stop)) {
      logger.logf("gpio feedback unavailable button={} stage={}: {}", event->ButtonID, event->Stage,
                  err.message());
    }
  }
}

void runGPIOActions(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
                    GPIOEventQueue& actions) {
  nameThread("zel-actions");
  while (std::optional<GPIOEvent> event = actions.pop(stop)) {
    // Runs on this thread, so a slow action delays the actions queued behind it but not the
    // polling.
    const appliance::GPIOActionResult result = m.ExecuteGPIOActionContext(stop, *event);
    appliance::logGPIOActionResult(logger, "button=" + event->ButtonID, event->Action, result);
  }
}

void gpioLoop(const std::stop_token& stop, appliance::Manager& m, const base::Logger& logger,
              const base::Clock& clock, LoopProgress& progress) {
  nameThread("zel-buttons");
  GPIOEventQueue feedback(kFeedbackQueueCapacity);
  GPIOEventQueue actions(appliance::gpioActionQueueCapacity);
  // Both end with `stop` and are joined before the queues go.
  const std::jthread player([&] { playGPIOFeedbackEvents(stop, m, logger, feedback); });
  // Neither lambda takes the jthread's own token, so the joins at scope exit rely on `stop`. That
  // holds because the loop below returns only once its sleep was ended by `stop`.
  const std::jthread worker([&] { runGPIOActions(stop, m, logger, actions); });
  GPIOPoller poller(m, logger, feedback, actions);
  for (;;) {
    const base::Clock::Instant now = clock.monotonic();
    const base::Clock::Duration wait = poller.nextWait(now);
    progress.expectNextPassBy(now + wait);
    if (!clock.sleepFor(stop, wait)) {
      return;
    }
    // The clock is read again because the sleep has moved it on; the earlier reading would make
    // holds and load times lag by one wait.
    poller.tick(clock.monotonic());
  }
}

}  // namespace zel::service
