// Metrics for Prometheus: the counters of what the daemon did, and the text exposition (format
// 0.0.4) of one status document with them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/gpio.h"
#include "internal/base/time.h"

namespace zel::appliance {

struct Status;
class Manager;

// What the counters held at one moment.
struct DaemonCounts {
  struct Button {
    uint64_t events = 0;  // released holds, whatever their action
    uint64_t actionSuccesses = 0;
    uint64_t actionFailures = 0;
  };
  uint64_t applies = 0;        // operations that applied and set the last apply time
  uint64_t applyFailures = 0;  // applies, saves and restores that failed (the last error)
  uint64_t fanFailSafes = 0;   // fan cycles that ended with the fans at full speed
  uint64_t storageScans = 0;
  uint64_t storageScanProblems = 0;                      // scans that ended with problems
  std::array<Button, gpioButtonTable.size()> buttons{};  // in the order of gpioButtonTable
};

// Counters the daemon's tasks bump as things happen; lock-free, so a scrape never waits on them.
class DaemonCounters {
 public:
  void countApply();
  void countFailure();
  void countFanFailSafe();
  void countStorageScan(bool hadProblems);
  // A button not in gpioButtonTable is not counted.
  void countButtonEvent(std::string_view button);
  void countButtonAction(std::string_view button, bool succeeded);
  [[nodiscard]] DaemonCounts snapshot() const;

 private:
  struct Button {
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> actionSuccesses{0};
    std::atomic<uint64_t> actionFailures{0};
  };
  std::atomic<uint64_t> applies_{0};
  std::atomic<uint64_t> applyFailures_{0};
  std::atomic<uint64_t> fanFailSafes_{0};
  std::atomic<uint64_t> storageScans_{0};
  std::atomic<uint64_t> storageScanProblems_{0};
  std::array<Button, gpioButtonTable.size()> buttons_{};
};

// The media type of the exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of `status` and `counts` as of `now`. Every family has its "# HELP" and
// "# TYPE" lines, also when it has no sample; nothing names a serial number or a script body.
[[nodiscard]] std::string metricsExposition(const Status& status, const DaemonCounts& counts,
                                            base::Time now);
// The names of every family the exposition has, in its order.
[[nodiscard]] std::vector<std::string_view> metricFamilies();

// One status snapshot of `m` and its counters, as of its clock's now.
[[nodiscard]] std::string metricsExposition(Manager& m);

}  // namespace zel::appliance
