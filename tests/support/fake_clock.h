// A clock that moves only when the test steps it, so time-based behaviour is tested without
// sleeping.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/base/clock.h"

namespace zel::testing {

class FakeClock final : public base::Clock {
 public:
  // Starts at `start` (wall) and an arbitrary monotonic origin.
  explicit FakeClock(base::Time start = base::Time::fromUnix(1'700'000'000));

  base::Time now() const override;
  Instant monotonic() const override;
  // Blocks until advance() has moved the clock past the deadline, or the stop is requested.
  // With advanceOnSleep set, moves the clock by `period` itself and returns at once instead.
  bool sleepFor(std::stop_token stop, Duration period) const override;

  // For code that sleeps on the test's own thread, where nobody else could step the clock.
  void advanceOnSleep(bool on);
  // With advanceOnSleep set, sleeps move the clock no further than `limit`: one that would pass
  // it waits, in real time, until the limit is moved on or the stop is requested. Lets a test act
  // at a known time while other threads run the clock as fast as they sleep.
  void limitAdvanceOnSleep(Instant limit);

  // Moves both clocks forward and wakes the sleepers whose deadline has passed.
  void advance(Duration step);
  // Waits (in real time, up to `bound`) until at least `count` threads sleep on this clock;
  // false when they did not arrive in time.
  bool waitForSleepers(size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // The period the most recent sleeper asked for.
  Duration lastSleep() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  base::Time start_;
  mutable Duration elapsed_{};  // sleepers move it themselves with advanceOnSleep_
  bool advanceOnSleep_ = false;
  Instant advanceLimit_ = Instant::max();
  mutable size_t sleepers_ = 0;
  mutable Duration lastSleep_{};
};

}  // namespace zel::testing
