/*
 * Keeps one elapsed time behind a mutex and derives both wall and monotonic time from it. Sleepers
 * wait on a condition variable until advance() moves that time far enough, or move it themselves
 * in advance-on-sleep mode.
 */
#include "tests/support/fake_clock.h"

namespace zel::testing {

FakeClock::FakeClock(base::Time start) : start_(start) {}

base::Time FakeClock::now() const {
  std::lock_guard lock(mu_);
  const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_);
  return base::Time::fromUnix(start_.unixSeconds(), start_.nanosecond() + offset.count(),
                              start_.offsetSeconds());
}

namespace {

base::Clock::Instant monotonicAt(base::Clock::Duration elapsed) {
  return base::Clock::Instant{} + std::chrono::hours(1) + elapsed;
}

}  // namespace

base::Clock::Instant FakeClock::monotonic() const {
  std::lock_guard lock(mu_);
  return monotonicAt(elapsed_);
}

bool FakeClock::sleepFor(std::stop_token stop, Duration period) const {
  std::unique_lock lock(mu_);
  if (advanceOnSleep_) {
    lastSleep_ = period;
    // With 50 s elapsed, a limit at 60 s and a period of 20 s, the sleep would end at 70 s and so
    // waits. The sum is taken anew at each wake-up, as other sleepers may have moved the clock.
    const bool allowed =
        changed_.wait(lock, stop, [&] { return monotonicAt(elapsed_ + period) <= advanceLimit_; });
    if (!allowed || stop.stop_requested()) {
      return false;
    }
    elapsed_ += period;
    changed_.notify_all();
    return true;
  }
  const Duration deadline = elapsed_ + period;
  ++sleepers_;
  lastSleep_ = period;
  // Wakes waitForSleepers, which watches the count just raised.
  changed_.notify_all();
  const bool passed = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return passed && !stop.stop_requested();
}

void FakeClock::advanceOnSleep(bool on) {
  std::lock_guard lock(mu_);
  // Takes effect at the next sleepFor; threads already asleep still need advance().
  advanceOnSleep_ = on;
}

void FakeClock::limitAdvanceOnSleep(Instant limit) {
  std::lock_guard lock(mu_);
  advanceLimit_ = limit;
  changed_.notify_all();
}

void FakeClock::advance(Duration step) {
  std::lock_guard lock(mu_);
  elapsed_ += step;
  changed_.notify_all();
}

bool FakeClock::waitForSleepers(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return sleepers_ >= count; });
}

base::Clock::Duration FakeClock::lastSleep() const {
  std::lock_guard lock(mu_);
  return lastSleep_;
}

}  // namespace zel::testing
