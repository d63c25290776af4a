#include "internal/base/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zel::base {
namespace {

// The loops wake hundreds of times a minute, and on a virtual machine every wake-up is dear: a
// bare futex word waits with one system call and no lock, where a condition variable adds its
// mutex on both sides of the wait.
long futexCall(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* due) {
  return syscall(SYS_futex, word, op, value, due, nullptr, FUTEX_BITSET_MATCH_ANY);
}

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
  Instant monotonic() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(std::stop_token stop, Duration period) const override {
    // One word per thread; a stop may be requested, and the callback run, on another thread,
    // and the callback's destructor waits for a run in progress.
    thread_local std::atomic<uint32_t> stopped{0};
    std::atomic<uint32_t>* const word = &stopped;
    word->store(0);
    // steady_clock counts CLOCK_MONOTONIC, which an absolute FUTEX_WAIT_BITSET deadline uses.
    const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (monotonic() + period).time_since_epoch());
    const timespec deadline{.tv_sec = static_cast<time_t>(due.count() / 1'000'000'000),
                            .tv_nsec = static_cast<long>(due.count() % 1'000'000'000)};
    // Registered first: a stop already requested runs it here, at once.
    const std::stop_callback wake(stop, [word] {
      word->store(1);
      futexCall(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    });
    while (!stop.stop_requested()) {
      // Returns at once when the word is no longer 0; EINTR and spurious wake-ups wait again.
      if (futexCall(word, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline) != 0 && errno == ETIMEDOUT) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

const Clock& systemClock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace zel::base
