/*
 * Provides the process-wide real clock, a stateless object whose sleeps each use their own mutex
 * and condition variable.
 */
#include "internal/base/clock.h"

#include <condition_variable>
#include <mutex>

namespace zel::base {
namespace {

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
  Instant monotonic() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(std::stop_token stop, Duration period) const override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up resumes the wait; expiry or a stop request
    // ends it.
    wake.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& systemClock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace zel::base
