#include "tools/sim_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace zel::sim {

namespace {

constexpr double kAmbientC = 30;
// The package draws this much at rest; its load adds up to the long-term limit.
constexpr double kIdleWatts = 1.5;
// Heat sink to air, in kelvin a watt, without airflow; airflow divides it by up to 3.5.
constexpr double kStillAirKPerWatt = 8;
constexpr double kAirflowGain = 2.5;
// The processor throttles before this.
constexpr double kHottestC = 100;
constexpr Seconds kProcessorLag{10};
constexpr Seconds kSpinUpLag{1};
constexpr Seconds kSpinDownLag{1.5};
constexpr Seconds kDriveLag{60};
// The sleeper's first seconds awake: the work that woke it.
constexpr Seconds kWakeWork{10};
constexpr double kWakeUtilization = 40;
constexpr Seconds kBurstWindow{15};

// Moves `value` toward `target` as a first-order lag with time constant `lag`.
double lagToward(double value, double target, Seconds elapsed, Seconds lag) {
  return target + (value - target) * std::exp(-elapsed / lag);
}

// A well-mixed 64-bit hash (splitmix64), so each drive's bursts look unrelated.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double wave(Seconds elapsed, Seconds period, double phase = 0) {
  return std::sin(2 * std::numbers::pi * (elapsed / period) + phase);
}

}  // namespace

double settledRpm(const FanControl& control, double processorC) {
  auto atDuty = [](double duty) {
    return kFullSpeedRpm * (0.2 + 0.8 * std::clamp(duty, 0.0, 1.0));
  };
  switch (control.mode) {
    case 1:
      return atDuty(static_cast<double>(control.pwm) / 255);
    case 2:
      return atDuty(0.3 + 0.7 * std::clamp((processorC - 40) / 40, 0.0, 1.0));
    default:
      // Full-speed mode, and any mode the chip does not know, which it treats the same way.
      return kFullSpeedRpm;
  }
}

double burstUtilization(size_t drive, Seconds elapsed) {
  constexpr double kLevels[] = {5, 30, 60, 85, 100};  // light to full
  const Seconds shifted = elapsed + Seconds(4.3 * static_cast<double>(drive));
  const auto window = static_cast<uint64_t>(std::max(0.0, std::floor(shifted / kBurstWindow)));
  const uint64_t h = mix((static_cast<uint64_t>(drive) << 40) ^ window);
  if (h % 3 == 0) {
    return 0;  // a window of rest
  }
  const Seconds burst{3 + static_cast<double>((h >> 4) % 8)};
  const Seconds intoWindow = shifted - kBurstWindow * static_cast<double>(window);
  return intoWindow < burst ? kLevels[(h >> 8) % std::size(kLevels)] : 0;
}

double processorLoad(Seconds elapsed) {
  return std::clamp(0.45 + 0.3 * wave(elapsed, Seconds(240)) + 0.15 * wave(elapsed, Seconds(37)),
                    0.05, 1.0);
}

Model::Model(FoundAppliance found, const base::Clock& clock)
    : clock_(clock),
      start_(clock.monotonic()),
      last_(start_),
      cpuFanChannel_(found.cpuFanChannel),
      chassisFanChannel_(found.chassisFanChannel),
      packageC_(found.packageC),
      energyUJ_(static_cast<double>(found.energyUJ)),
      maxEnergyRangeUJ_(static_cast<double>(found.maxEnergyRangeUJ)) {
  for (FoundFan& fan : found.fans) {
    const double rpm = fan.fitted ? fan.rpm : 0;
    fans_.push_back({.found = std::move(fan), .rpm = rpm});
  }
  for (FoundDrive& drive : found.drives) {
    // A sleeper found awake starts in its awake spell.
    if (drive.sleeper && !drive.asleep) {
      sleepCycleOffset_ = kAsleepSpell;
    }
    const double celsius = drive.celsius;
    const auto ioTicks = static_cast<double>(drive.ioTicks);
    drives_.push_back({.found = std::move(drive), .celsius = celsius, .ioTicks = ioTicks});
  }
}

double Model::airflow(int channel) const {
  const auto fan = std::ranges::find(fans_, channel, [](const Fan& f) { return f.found.channel; });
  return fan == fans_.end() ? 0 : std::clamp(fan->rpm / kFullSpeedRpm, 0.0, 1.0);
}

Seconds Model::sleepCycle() const {
  const Seconds cycle = kAsleepSpell + kAwakeSpell;
  const Seconds elapsed = Seconds(last_ - start_) + sleepCycleOffset_;
  return elapsed - cycle * std::floor(elapsed / cycle);
}

bool Model::asleep(const Drive& drive) const {
  // The front bays hold the SATA disks; the M.2 slots' NVMe drives have no standby to enter.
  const bool frontBay = drive.found.name.starts_with("sd");
  return (frontDisksAsleep_ && frontBay) || (drive.found.sleeper && sleepCycle() < kAsleepSpell);
}

void Model::step(const Inputs& inputs) {
  const base::Clock::Instant now = clock_.monotonic();
  const Seconds dt = now - last_;
  if (dt <= Seconds::zero()) {
    return;
  }
  last_ = now;
  const Seconds elapsed = now - start_;
  frontDisksAsleep_ = inputs.frontDisksAsleep;

  // Processor: its heat over the heat sink's resistance, which the fans' air lowers.
  const double watts = kIdleWatts + processorLoad(elapsed) * std::max(inputs.pl1Watts, 0.0);
  const double air = 0.8 * airflow(cpuFanChannel_) + 0.2 * airflow(chassisFanChannel_);
  double settledC =
      std::min(kAmbientC + watts * kStillAirKPerWatt / (1 + kAirflowGain * air), kHottestC);
  if (inputs.heatC) {
    settledC = std::max(settledC, *inputs.heatC);
  }
  packageC_ = lagToward(packageC_, settledC, dt, kProcessorLag);
  energyUJ_ += watts * dt.count() * 1e6;
  if (maxEnergyRangeUJ_ > 0) {
    energyUJ_ = std::fmod(energyUJ_, maxEnergyRangeUJ_);
  }

  for (Fan& fan : fans_) {
    const int channel = fan.found.channel;
    const auto control = inputs.fans.find(channel);
    const bool stopped = std::ranges::find(inputs.stoppedFans, channel) != inputs.stoppedFans.end();
    double target = fan.rpm;  // unknown duty: carries on as it is
    if (!fan.found.fitted || stopped) {
      target = 0;
    } else if (control != inputs.fans.end()) {
      target = settledRpm(control->second, packageC_);
    }
    fan.rpm = lagToward(fan.rpm, target, dt, target > fan.rpm ? kSpinUpLag : kSpinDownLag);
    if (target == 0 && fan.rpm < kTachometerFloorRpm) {
      fan.rpm = 0;
    }
  }

  const double chassisAir = airflow(chassisFanChannel_);
  for (size_t i = 0; i < drives_.size(); ++i) {
    Drive& drive = drives_[i];
    const bool sleeping = asleep(drive);
    double utilization = burstUtilization(i, elapsed);
    if (sleeping) {
      utilization = 0;
    } else if (drive.found.sleeper && sleepCycle() - kAsleepSpell < kWakeWork) {
      utilization = kWakeUtilization;
    }
    drive.ioTicks += utilization / 100 * std::chrono::duration<double, std::milli>(dt).count();
    const double settled = drive.found.celsius + 0.06 * utilization - 4 * (chassisAir - 0.5) -
                           (sleeping ? 4 : 0) +
                           1.5 * wave(elapsed, Seconds(600), static_cast<double>(i));
    drive.celsius = lagToward(drive.celsius, settled, dt, kDriveLag);
  }
}

int64_t Model::packageMilliC() const {
  return std::lround(packageC_) * 1000;
}

int64_t Model::coreMilliC(size_t core) const {
  // The cores read a few degrees below the package's hottest spot.
  return (std::lround(packageC_) - 5 + static_cast<int64_t>(core % 4)) * 1000;
}

int64_t Model::boardZoneMilliC() const {
  return std::lround((20 + 0.15 * packageC_) * 10) * 100;
}

int64_t Model::fanRpm(int channel) const {
  const auto fan = std::ranges::find(fans_, channel, [](const Fan& f) { return f.found.channel; });
  return fan == fans_.end() || fan->rpm < kTachometerFloorRpm ? 0 : std::lround(fan->rpm);
}

std::vector<DriveReading> Model::drives() const {
  std::vector<DriveReading> readings;
  for (const Drive& drive : drives_) {
    readings.push_back({.name = drive.found.name,
                        .celsius = static_cast<int>(std::lround(drive.celsius)),
                        .ioTicks = static_cast<uint64_t>(drive.ioTicks),
                        .asleep = asleep(drive)});
  }
  return readings;
}

}  // namespace zel::sim
