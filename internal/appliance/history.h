// The history the charts start from: the last 10 minutes at one point per 2 s sample and the
// last 24 hours at one point a minute (each the mean of that minute's samples), in fixed-size
// rings of small numbers, so its memory does not grow with time, fans or drives.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/appliance/identity.h"
#include "internal/appliance/system.h"
#include "internal/base/json.h"

namespace zel::appliance {

inline constexpr std::chrono::seconds kHistoryStep{2};
inline constexpr std::chrono::seconds kHistoryRecentSpan{600};
inline constexpr std::chrono::seconds kHistoryMinuteSpan{24 * 3600};
// Slots are the storage table's ten rows; fans beyond this many (or with longer IDs) are not
// recorded. An it87 chip has at most six channels.
inline constexpr size_t kHistorySlots = 10;
inline constexpr size_t kHistoryFans = 16;
inline constexpr size_t kHistoryFanIDBytes = 64;

struct HistoryFanReading {
  std::string ID;
  std::optional<double> PWMPercent;
  std::optional<double> RPM;
};

// One sample; what is not known is nullopt.
struct HistorySample {
  int64_t UnixSeconds = 0;
  std::optional<double> CPUC;
  std::optional<double> PackageW;
  std::array<std::optional<double>, kHistorySlots> DriveC{};  // in storage table order
  std::vector<HistoryFanReading> Fans;
};

using HistorySeries = std::vector<std::optional<double>>;

// One window as clients read it: every series as long as Time, null where unknown.
struct HistoryWindow {
  int64_t StepSeconds = 0;
  std::vector<int64_t> Time;
  HistorySeries CPUC;
  HistorySeries PackageW;
  std::map<std::string, HistorySeries> DriveC;  // slots with a temperature in the window
  std::map<std::string, HistorySeries> FanPWMPercent;
  std::map<std::string, HistorySeries> FanRPM;
};

struct HistoryDocument {
  HistoryWindow Recent;
  HistoryWindow Minutes;
};

class HistoryRecorder {
 public:
  HistoryRecorder();

  void record(const HistorySample& sample);
  // The windows as of `nowUnix`: recent points of the last 10 minutes, whole minutes of the last
  // 24 hours (the minute in progress left out).
  [[nodiscard]] HistoryDocument snapshot(int64_t nowUnix) const;

 private:
  // Temperatures in tenths of a degree, watts in hundredths, each with a marker for unknown.
  struct Point {
    int64_t time = 0;
    int16_t cpuDeciC = kNoTemperature;
    uint16_t packageCentiW = kNoUnsigned;
    std::array<int16_t, kHistorySlots> driveDeciC{};
    std::array<uint8_t, kHistoryFans> fanPercent{};
    std::array<uint16_t, kHistoryFans> fanRPM{};
  };
  static constexpr int16_t kNoTemperature = INT16_MIN;
  static constexpr uint16_t kNoUnsigned = UINT16_MAX;
  static constexpr uint8_t kNoPercent = UINT8_MAX;

  static constexpr size_t kRecentPoints = kHistoryRecentSpan / kHistoryStep;
  static constexpr size_t kMinutePoints = kHistoryMinuteSpan / std::chrono::minutes(1);

  template <size_t N>
  struct Ring {
    std::array<Point, N> points;
    size_t next = 0;
    size_t size = 0;
    void push(const Point& p) {
      points[next] = p;
      next = (next + 1) % N;
      size = size < N ? size + 1 : N;
    }
  };

  // Sums of the minute in progress, one per series.
  struct Mean {
    double sum = 0;
    uint32_t count = 0;
    void add(std::optional<double> v) {
      if (v) {
        sum += *v;
        ++count;
      }
    }
    [[nodiscard]] std::optional<double> value() const {
      return count == 0 ? std::nullopt : std::optional(sum / count);
    }
  };
  struct MinuteSums {
    int64_t minute = 0;
    bool started = false;
    Mean cpu;
    Mean package;
    std::array<Mean, kHistorySlots> drives{};
    std::array<Mean, kHistoryFans> fanPercent{};
    std::array<Mean, kHistoryFans> fanRPM{};
  };
  struct Rings {
    Ring<kRecentPoints> recent;
    Ring<kMinutePoints> minutes;
    MinuteSums sums;
  };

  [[nodiscard]] static Point blankPoint(int64_t time);
  // The column of fan `id`, given one when it is new and a column is free.
  [[nodiscard]] std::optional<size_t> fanColumn(const std::string& id);
  void closeMinute();
  template <size_t N>
  [[nodiscard]] HistoryWindow window(const Ring<N>& ring, int64_t since,
                                     std::chrono::seconds step) const;

  mutable std::mutex mu_;
  std::unique_ptr<Rings> rings_;  // on the heap: the Manager stays small
  std::array<std::string, kHistoryFans> fanIDs_;

 public:
  static constexpr size_t kRingBytes = sizeof(Rings);
};

// All the recorder can ever hold, its fans' IDs at their longest (with allocator overhead)
// included: about 140 KB.
inline constexpr size_t kHistoryMaxBytes =
    sizeof(HistoryRecorder) + HistoryRecorder::kRingBytes + kHistoryFans * 2 * kHistoryFanIDBytes;
static_assert(kHistoryMaxBytes <= 1024 * 1024);

struct FanDevice;
// What the history keeps of discovered fan channels.
[[nodiscard]] std::vector<HistoryFanReading> historyFanReadings(std::span<const FanDevice> fans);

// The fans as the fan loop last read them, handed to the history under a lock of its own, so
// that a sample never waits for a fan pass.
class LatestFanReadings {
 public:
  void publish(std::vector<HistoryFanReading> fans, base::Clock::Instant at);
  // The readings when they are younger than `fresh` at `now`.
  [[nodiscard]] std::optional<std::vector<HistoryFanReading>> take(
      base::Clock::Instant now, base::Clock::Duration fresh) const;

 private:
  mutable std::mutex mu_;
  std::vector<HistoryFanReading> fans_;
  std::optional<base::Clock::Instant> at_;
};

// The processor's temperatures for the history: the coretemp inputs found once (again after a
// read fails, and every ten minutes), so that a sample reads a handful of files. With core
// sensors present the package sensor is not read: the hottest core is the figure.
class CPUTemperatureReader {
 public:
  [[nodiscard]] CPUTemperatureStatus read(const SystemRoot& sys);

 private:
  std::mutex mu_;
  std::vector<TemperatureInput> inputs_;
  bool readFailed_ = false;
  std::optional<base::Clock::Instant> foundAt_;
};

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<HistoryWindow>) {
  using base::json::field;
  return std::tuple{field("step_seconds", &HistoryWindow::StepSeconds),
                    field("time", &HistoryWindow::Time),
                    field("cpu_c", &HistoryWindow::CPUC),
                    field("package_w", &HistoryWindow::PackageW),
                    field("drive_c", &HistoryWindow::DriveC),
                    field("fan_pwm_percent", &HistoryWindow::FanPWMPercent),
                    field("fan_rpm", &HistoryWindow::FanRPM)};
}

inline constexpr auto jsonFields(base::json::Tag<HistoryDocument>) {
  using base::json::field;
  return std::tuple{field("recent", &HistoryDocument::Recent),
                    field("minutes", &HistoryDocument::Minutes)};
}

}  // namespace zel::appliance
