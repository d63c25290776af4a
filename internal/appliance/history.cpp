// The history recorder and the daemon's sample of what it already knows.
#include "internal/appliance/history.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "internal/appliance/manager.h"

namespace zel::appliance {
namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr std::chrono::minutes kRefindInputs{10};
// Used while no inputs are known, so sensors that appear late are picked up sooner than at the
// regular search.
constexpr std::chrono::minutes kRefindMissingInputs{1};
// The fan loop's readings count as current for this long (its period is at most 10 s).
constexpr std::chrono::seconds kFanReadingsFresh{12};

// Rounds down for negative times as well: -1 gives (-1 - 59) / 60 = -1, where plain division would
// give 0 and merge the minutes on both sides of zero.
int64_t minuteOf(int64_t unixSeconds) {
  return (unixSeconds >= 0 ? unixSeconds : unixSeconds - (kSecondsPerMinute - 1)) /
         kSecondsPerMinute;
}

// Scales, rounds and stores a reading as a small integer: 45.67 at scale 10 becomes 457. Absent,
// NaN and infinite values become the marker.
template <class T>
T quantise(std::optional<double> value, double scale, T none) {
  if (!value || !std::isfinite(*value)) {
    return none;
  }
  // The marker for unknown is one end of the range; real values stop short of it.
  constexpr double lowest = std::numeric_limits<T>::is_signed
                                ? static_cast<double>(std::numeric_limits<T>::min()) + 1
                                : 0.0;
  const double highest = static_cast<double>(std::numeric_limits<T>::max()) -
                         (std::numeric_limits<T>::is_signed ? 0 : 1);
  // Clamping comes before the cast, since converting an out-of-range double to an integer is
  // undefined. 700 W at scale 100 is 70000 and is stored as 65534, because 65535 means unknown.
  return static_cast<T>(std::clamp(std::round(*value * scale), lowest, highest));
}

template <class T>
std::optional<double> unquantise(T stored, double scale, T none) {
  if (stored == none) {
    return std::nullopt;
  }
  return static_cast<double>(stored) / scale;
}

constexpr double kDeci = 10;
constexpr double kCenti = 100;

}  // namespace

HistoryRecorder::HistoryRecorder() : rings_(std::make_unique<Rings>()) {}

HistoryRecorder::Point HistoryRecorder::blankPoint(int64_t time) {
  Point p{.time = time};
  // The arrays start as zeros, which would read back as real values of 0, so they need their
  // markers filled in. The CPU and package fields get theirs from the member defaults.
  p.driveDeciC.fill(kNoTemperature);
  p.fanPercent.fill(kNoPercent);
  p.fanRPM.fill(kNoUnsigned);
  return p;
}

std::optional<size_t> HistoryRecorder::fanColumn(const std::string& id) {
  // An empty string marks a free column, so an empty ID must be refused. The length limit keeps
  // the memory bound in the header true.
  if (id.empty() || id.size() > kHistoryFanIDBytes) {
    return std::nullopt;
  }
  const auto found = std::ranges::find(fanIDs_, id);
  if (found != fanIDs_.end()) {
    return static_cast<size_t>(found - fanIDs_.begin());
  }
  // A column is never given back, so older points stay with the right fan. Once all 16 are taken,
  // a new ID gets nullopt and record skips that fan.
  const auto free = std::ranges::find(fanIDs_, std::string());
  if (free == fanIDs_.end()) {
    return std::nullopt;
  }
  *free = id;
  return static_cast<size_t>(free - fanIDs_.begin());
}

// Turns the sums into one point stamped with the start of its minute: minute 10 gets time 600. It
// does not clear the sums; record does that next, and holds the lock for both.
void HistoryRecorder::closeMinute() {
  MinuteSums& sums = rings_->sums;
  Point p = blankPoint(sums.minute * kSecondsPerMinute);
  p.cpuDeciC = quantise(sums.cpu.value(), kDeci, kNoTemperature);
  p.packageCentiW = quantise(sums.package.value(), kCenti, kNoUnsigned);
  for (size_t i = 0; i < kHistorySlots; ++i) {
    p.driveDeciC[i] = quantise(sums.drives[i].value(), kDeci, kNoTemperature);
  }
  for (size_t i = 0; i < kHistoryFans; ++i) {
    p.fanPercent[i] = quantise(sums.fanPercent[i].value(), 1, kNoPercent);
    p.fanRPM[i] = quantise(sums.fanRPM[i].value(), 1, kNoUnsigned);
  }
  rings_->minutes.push(p);
}

void HistoryRecorder::record(const HistorySample& sample) {
  std::lock_guard lock(mu_);
  MinuteSums& sums = rings_->sums;
  const int64_t minute = minuteOf(sample.UnixSeconds);
  // A clock set back drops the minute in progress rather than list minutes out of order.
  if (sums.started && minute > sums.minute) {
    closeMinute();
  }
  if (!sums.started || sums.minute != minute) {
    sums = MinuteSums{.minute = minute, .started = true};
  }

  Point p = blankPoint(sample.UnixSeconds);
  p.cpuDeciC = quantise(sample.CPUC, kDeci, kNoTemperature);
  p.packageCentiW = quantise(sample.PackageW, kCenti, kNoUnsigned);
  // The sums take the unrounded reading, so a minute's mean is rounded once, in closeMinute.
  // Unknown readings are not counted, so they don't pull the mean towards zero.
  sums.cpu.add(sample.CPUC);
  sums.package.add(sample.PackageW);
  for (size_t i = 0; i < kHistorySlots; ++i) {
    p.driveDeciC[i] = quantise(sample.DriveC[i], kDeci, kNoTemperature);
    sums.drives[i].add(sample.DriveC[i]);
  }
  for (const HistoryFanReading& fan : sample.Fans) {
    const std::optional<size_t> column = fanColumn(fan.ID);
    if (!column) {
      continue;
    }
    p.fanPercent[*column] = quantise(fan.PWMPercent, 1, kNoPercent);
    p.fanRPM[*column] = quantise(fan.RPM, 1, kNoUnsigned);
    sums.fanPercent[*column].add(fan.PWMPercent);
    sums.fanRPM[*column].add(fan.RPM);
  }
  rings_->recent.push(p);
}

// Reads the ring from oldest to newest and copies what is newer than `since`. It keeps pointers
// into the ring, so the caller must hold mu_ throughout.
template <size_t N>
HistoryWindow HistoryRecorder::window(const Ring<N>& ring, int64_t since,
                                      std::chrono::seconds step) const {
  HistoryWindow w{.StepSeconds = step.count()};
  std::vector<const Point*> points;
  points.reserve(ring.size);
  for (size_t k = 0; k < ring.size; ++k) {
    // Adding N before subtracting keeps the unsigned index from wrapping. With N = 300, a full
    // ring and next = 5, the oldest point is at 305 - 300 = 5; with only 5 points stored it is at
    // 0.
    const Point& p = ring.points[(ring.next + N - ring.size + k) % N];
    // Every point is tested, because a clock set back can leave times in the recent ring out of
    // order. A point exactly at `since` is left out.
    if (p.time > since) {
      points.push_back(&p);
    }
  }
  // Each series in full, kept only when it holds a value.
  auto series = [&](auto member) {
    HistorySeries out;
    out.reserve(points.size());
    bool any = false;
    for (const Point* p : points) {
      out.push_back(member(*p));
      any = any || out.back().has_value();
    }
    return std::pair{std::move(out), any};
  };
  for (const Point* p : points) {
    w.Time.push_back(p->time);
  }
  // CPU and package series are kept even when all their values are null; drive and fan series
  // without a value are dropped.
  w.CPUC =
      series([](const Point& p) { return unquantise(p.cpuDeciC, kDeci, kNoTemperature); }).first;
  w.PackageW =
      series([](const Point& p) { return unquantise(p.packageCentiW, kCenti, kNoUnsigned); }).first;
  const std::vector<storageSlotSpec>& slots = storageSlotTable();
  // Column i belongs to row i of the storage table, the order SampleHistory fills, and the row
  // supplies the ID.
  for (size_t i = 0; i < kHistorySlots && i < slots.size(); ++i) {
    auto [values, any] =
        series([i](const Point& p) { return unquantise(p.driveDeciC[i], kDeci, kNoTemperature); });
    if (any) {
      w.DriveC.emplace(slots[i].ID, std::move(values));
    }
  }
  for (size_t i = 0; i < kHistoryFans; ++i) {
    if (fanIDs_[i].empty()) {
      continue;
    }
    auto [percent, anyPercent] =
        series([i](const Point& p) { return unquantise(p.fanPercent[i], 1, kNoPercent); });
    auto [rpm, anyRPM] =
        series([i](const Point& p) { return unquantise(p.fanRPM[i], 1, kNoUnsigned); });
    // One known value in either series keeps both, so the two maps have the same fans and the
    // missing series is all nulls.
    if (anyPercent || anyRPM) {
      w.FanPWMPercent.emplace(fanIDs_[i], std::move(percent));
      w.FanRPM.emplace(fanIDs_[i], std::move(rpm));
    }
  }
  return w;
}

HistoryDocument HistoryRecorder::snapshot(int64_t nowUnix) const {
  // One lock covers both windows, so no sample can land between them; record waits while they are
  // copied.
  std::lock_guard lock(mu_);
  return {.Recent = window(rings_->recent, nowUnix - kHistoryRecentSpan.count(), kHistoryStep),
          .Minutes = window(rings_->minutes, nowUnix - kHistoryMinuteSpan.count(),
                            std::chrono::minutes(1))};
}

std::vector<HistoryFanReading> historyFanReadings(std::span<const FanDevice> fans) {
  std::vector<HistoryFanReading> readings;
  readings.reserve(fans.size());
  for (const FanDevice& device : fans) {
    readings.push_back({.ID = device.ID,
                        .PWMPercent = pwmToPercent(device.PWM),
                        .RPM = static_cast<double>(device.RPM)});
  }
  return readings;
}

void LatestFanReadings::publish(std::vector<HistoryFanReading> fans, base::Clock::Instant at) {
  std::lock_guard lock(mu_);
  fans_ = std::move(fans);
  at_ = at;
}

std::optional<std::vector<HistoryFanReading>> LatestFanReadings::take(
    base::Clock::Instant now, base::Clock::Duration fresh) const {
  std::lock_guard lock(mu_);
  // Readings exactly `fresh` old are already too old. Before the first publish there is no time,
  // and the result is nullopt rather than an empty list.
  if (!at_ || now - *at_ >= fresh) {
    return std::nullopt;
  }
  // Returns a copy and leaves the readings in place, so they can be taken again until they age
  // out.
  return fans_;
}

CPUTemperatureStatus CPUTemperatureReader::read(const SystemRoot& sys) {
  std::lock_guard lock(mu_);
  const base::Clock::Instant now = sys.clock->monotonic();
  // The first test also guards the dereferences after it. Monotonic time keeps a change of the
  // wall clock from forcing or delaying a search.
  const bool stale = !foundAt_ || readFailed_ || now - *foundAt_ >= kRefindInputs ||
                     (inputs_.empty() && now - *foundAt_ >= kRefindMissingInputs);
  if (stale) {
    inputs_ = temperatureInputs(sys);
    foundAt_ = now;
    auto isCore = [](const TemperatureInput& input) {
      return input.Label.starts_with(kCoreLabelPrefix);
    };
    if (std::ranges::any_of(inputs_, isCore)) {
      std::erase_if(inputs_, [&](const TemperatureInput& input) { return !isCore(input); });
    }
  }
  const std::vector<Temperature> temps = readTemperatures(sys, inputs_);
  // readTemperatures leaves out inputs it could not read, so a shorter result means a failure and
  // the next call searches again. An empty list matches itself, which is why it has its own
  // interval above.
  readFailed_ = temps.size() != inputs_.size();
  return summarizeCPUTemperatures(temps);
}

void Manager::SampleHistory() {
  // Samples carry wall-clock time, as History uses for its windows; the age of fan readings is
  // measured on the monotonic clock below.
  HistorySample sample{.UnixSeconds = sys.clock->now().unixSeconds()};
  if (const CPUTemperatureStatus cpu = historyCPU.read(sys); cpu.Available) {
    sample.CPUC = cpu.DisplayC;
  }
  sample.PackageW = powerMeter.totalWatts(sys);
  {
    // The storage lock is confined to this block, so it is not held while fans are read or the
    // sample is recorded.
    std::shared_lock lock(storageMu);
    if (storageStatus.Slots) {
      const std::vector<storageSlotSpec>& table = storageSlotTable();
      for (const StorageSlot& slot : *storageStatus.Slots) {
        const auto row = std::ranges::find(table, slot.ID, &storageSlotSpec::ID);
        // An ID not in the table gives the table's size, which is 10 with its ten rows and fails
        // the check below. A temperature of 0 is taken as unknown.
        const auto index = static_cast<size_t>(row - table.begin());
        if (index < kHistorySlots && slot.TemperatureC != 0) {
          sample.DriveC[index] = slot.TemperatureC;
        }
      }
    }
  }
  if (auto fans = historyFans.take(sys.clock->monotonic(), kFanReadingsFresh)) {
    sample.Fans = std::move(*fans);
  } else {
    // The fan loop is not reading them (fan control off): read them here.
    sample.Fans = historyFanReadings(DiscoverFans(sys));
  }
  history.record(sample);
}

HistoryDocument Manager::History() {
  return history.snapshot(sys.clock->now().unixSeconds());
}

}  // namespace zel::appliance
