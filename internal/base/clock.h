// The one source of time for everything that waits, polls or stamps: the real clocks in the
// daemon, a stepped clock in tests.
#pragma once

#include <chrono>
#include <stop_token>

#include "internal/base/time.h"

namespace zel::base {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time with the system zone's offset, for timestamps.
  [[nodiscard]] virtual Time now() const = 0;
  // Monotonic time, for periods, deadlines and hold lengths.
  [[nodiscard]] virtual Instant monotonic() const = 0;
  // Waits until `period` has passed on this clock or `stop` is requested, whichever is first.
  // True when the period passed without a stop request.
  virtual bool sleepFor(std::stop_token stop, Duration period) const = 0;
};

// The system's clocks; sleeps wake at once when the stop is requested.
const Clock& systemClock() noexcept;

}  // namespace zel::base
