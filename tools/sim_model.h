// The physics of the simulated appliance, apart from any file: a processor that heats with its
// load and power limit and cools with its fans, fans that spin toward their duty with a lag,
// and drives that work in bursts, warm a little and one of which spins down and up again.
// Time comes from a clock, so tests step it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace zel::sim {

using Seconds = std::chrono::duration<double>;

// A fan at full speed; the duty scales between a fifth of it and all of it, as a PWM fan
// never quite stops at duty 0.
inline constexpr double kFullSpeedRpm = 2600;
// Below this the tachometer counts nothing and the driver reads 0.
inline constexpr double kTachometerFloorRpm = 200;

// What the driver's control files ask of one fan channel.
struct FanControl {
  int64_t pwm = 0;   // 0 to 255
  int64_t mode = 2;  // pwmN_enable: 0 full speed, 1 manual, 2 automatic
};

// The speed a fitted, turning fan settles at for `control`. In automatic mode the chip follows
// the processor on its own line: 30 % at 40 °C up to full duty at 80 °C.
[[nodiscard]] double settledRpm(const FanControl& control, double processorC);

// Share of the time a drive is busy (0 to 100) `elapsed` after the start: bursts of a few
// seconds at varied levels, and stretches of rest, different for each drive.
[[nodiscard]] double burstUtilization(size_t drive, Seconds elapsed);

// The processor's share of work (0.05 to 1), a slow swell with quicker ripples on it.
[[nodiscard]] double processorLoad(Seconds elapsed);

struct FoundFan {
  int channel = 0;
  double rpm = 0;      // as found
  bool fitted = true;  // false: an empty header, which always reads 0
};

struct FoundDrive {
  std::string name;      // "sdc"
  double celsius = 35;   // as found
  uint64_t ioTicks = 0;  // as found
  bool sleeper = false;  // spins down and wakes in turn
  bool asleep = false;   // spun down at the start (the sleeper only)
};

struct FoundAppliance {
  double packageC = 50;  // as found
  // The package's RAPL energy counter as found, and where it wraps (0: it never does).
  uint64_t energyUJ = 0;
  uint64_t maxEnergyRangeUJ = 0;
  int cpuFanChannel = 2;
  int chassisFanChannel = 3;
  std::vector<FoundFan> fans;
  std::vector<FoundDrive> drives;
};

// What the daemon and the operator set, read afresh before each step.
struct Inputs {
  double pl1Watts = 6;
  std::map<int, FanControl> fans;  // by channel
  std::vector<int> stoppedFans;    // channels whose fan has stopped turning
  std::optional<double> heatC;     // an outside heat source holds the processor at least here
  bool frontDisksAsleep = false;   // the operator has spun down every front-bay disk
};

struct DriveReading {
  std::string name;
  int celsius = 0;
  uint64_t ioTicks = 0;
  bool asleep = false;
};

class Model {
 public:
  // Spun-down and awake spells of the sleeper: long enough for the minute-long storage scans
  // to see each.
  static constexpr Seconds kAsleepSpell{150};
  static constexpr Seconds kAwakeSpell{90};

  Model(FoundAppliance found, const base::Clock& clock);

  // Moves everything on by the time passed on the clock since the last step.
  void step(const Inputs& inputs);

  [[nodiscard]] double packageC() const { return packageC_; }
  // The package's energy counter, advanced by what it drew, wrapping as RAPL's does.
  [[nodiscard]] uint64_t energyUJ() const { return static_cast<uint64_t>(energyUJ_); }
  // Whole degrees, as coretemp reports them, in millidegrees: the package, then each core.
  [[nodiscard]] int64_t packageMilliC() const;
  [[nodiscard]] int64_t coreMilliC(size_t core) const;
  // The ACPI thermal zone on the board, warmed by the processor beside it.
  [[nodiscard]] int64_t boardZoneMilliC() const;
  // The tachometer's reading: 0 below its floor.
  [[nodiscard]] int64_t fanRpm(int channel) const;
  [[nodiscard]] std::vector<DriveReading> drives() const;

 private:
  struct Fan {
    FoundFan found;
    double rpm = 0;
  };
  struct Drive {
    FoundDrive found;
    double celsius = 0;
    double ioTicks = 0;
  };

  [[nodiscard]] double airflow(int channel) const;
  [[nodiscard]] bool asleep(const Drive& drive) const;
  // Time since the sleeper's current cycle began, spun down first.
  [[nodiscard]] Seconds sleepCycle() const;

  const base::Clock& clock_;
  base::Clock::Instant start_;
  base::Clock::Instant last_;
  Seconds sleepCycleOffset_{0};
  bool frontDisksAsleep_ = false;
  int cpuFanChannel_;
  int chassisFanChannel_;
  double packageC_;
  double energyUJ_;
  double maxEnergyRangeUJ_;
  std::vector<Fan> fans_;
  std::vector<Drive> drives_;
};

}  // namespace zel::sim
