/*
 * Blocks the stop signals so they stay pending instead of killing the process, then collects them
 * one at a time in a timed wait that doubles as a sleep; blocking must come first.
 */
#include "tools/stop_signals.h"

#include <time.h>

#include <chrono>
#include <stdexcept>

namespace zel::tools {

sigset_t blockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stops, sig);
  }
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) {
    throw std::runtime_error("block the stop signals");
  }
  return stops;
}

std::optional<int> waitOrSignal(const sigset_t& stops, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  // A wait cut short by another signal's handler resumes for only the time left before the fixed
  // deadline.
  for (auto left = deadline - Clock::now(); left > Clock::duration::zero();
       left = deadline - Clock::now()) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    // 2.5 s left becomes 2 and 500000000, as tv_nsec must stay below a full second.
    const timespec timeout{.tv_sec = whole.count(),
                           .tv_nsec = std::chrono::nanoseconds(left - whole).count()};
    if (const int sig = ::sigtimedwait(&stops, nullptr, &timeout); sig > 0) {
      return sig;
    }
  }
  return std::nullopt;
}

}  // namespace zel::tools
