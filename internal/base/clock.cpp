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
    // One waiter per thread, kept between sleeps, so that a loop waking ten times a second
    // allocates nothing; a plain condition variable waits with fewer locks than one that takes
    // the stop token itself.
    struct Waiter {
      std::mutex mu;
      std::condition_variable woken;
    };
    thread_local Waiter own;
    Waiter* const waiter = &own;  // the stop may be requested, and the callback run, elsewhere
    const Instant due = monotonic() + period;
    // Registered before the lock is taken: a stop already requested runs it here, at once.
    const std::stop_callback wake(stop, [waiter] {
      const std::lock_guard lock(waiter->mu);
      waiter->woken.notify_all();
    });
    std::unique_lock lock(waiter->mu);
    return !waiter->woken.wait_until(lock, due, [&] { return stop.stop_requested(); });
  }
};

}  // namespace

const Clock& systemClock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace zel::base
