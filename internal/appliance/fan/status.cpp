// The fans as clients see them: the channels, what each group's curve asks for now, and the
// outcome of the last pass. It describes the curves' answer; it does not repeat the pass.
#include <algorithm>

#include "internal/appliance/fan.h"
#include "internal/base/files.h"

namespace zel::appliance {
namespace {

// A group's temperature and target, when it has a temperature.
struct GroupReading {
  double tempC = 0;
  // Stays 0 when the group has a temperature but no curve of at least two points.
  int target = 0;
};

std::optional<GroupReading> groupReading(std::optional<double> tempC,
                                         const std::optional<std::vector<FanPoint>>& curve,
                                         const FanConfig& fan) {
  if (!tempC) {
    return std::nullopt;
  }
  GroupReading reading{.tempC = *tempC};
  // The size test matters: interpolatePWMPercent answers 100 for an empty curve, which would show
  // here as a real request.
  if (curve && curve->size() >= 2) {
    reading.target = interpolatePWMPercent(*curve, fan.MinPWMPercent, *tempC, fan.EmergencyTempC);
  }
  return reading;
}

// A drive group's reading; drives that all sleep unread give the curve's first point.
std::optional<GroupReading> groupReading(const StorageGroupTemperature& drives,
                                         const std::optional<std::vector<FanPoint>>& curve,
                                         const FanConfig& fan) {
  // A known temperature, remembered ones included, takes the plain path; so does a group without a
  // usable curve, which then yields nullopt if it has no temperature.
  if (drives.tempC || !drives.fromSleeping || !curve || curve->size() < 2) {
    return groupReading(drives.tempC, curve, fan);
  }
  // The temperature stays 0 because none was read; only the target comes from the curve.
  return GroupReading{.target = interpolatePWMPercent(*curve, fan.MinPWMPercent,
                                                      curve->front().TempC, fan.EmergencyTempC)};
}

}  // namespace

// Names every group that shares the highest target, in fixed order: cpu 60, hdd 60 and nvme 40
// give "cpu+hdd". If no target reaches 1, the result is empty.
std::string fanControlSource(int cpu, int hdd, int nvme) {
  const int highest = std::max({cpu, hdd, nvme});
  if (highest < 1) {
    return {};
  }
  std::string source;
  for (const auto& [name, target] : {std::pair{"cpu", cpu}, {"hdd", hdd}, {"nvme", nvme}}) {
    if (target == highest) {
      source += source.empty() ? name : std::string("+") + name;
    }
  }
  return source;
}

FanControlStatus fanStatus(const SystemRoot& sys, const FanConfig& fan,
                           const StorageStatus& storage, const fanState& state) {
  // One listing serves the temperatures, the driver check and the fan discovery, so all three
  // describe the same set of devices.
  const HwmonDirs dirs = hwmonDirs(sys);
  const std::vector<Temperature> temps = temperatures(sys, dirs);
  return fanStatus(FanReadings{.driverDetected = IT87DriverDetected(dirs),
                               .fans = DiscoverFans(sys, dirs),
                               .temps = temps},
                   fan, storage, state);
}

FanControlStatus fanStatus(const FanReadings& readings, const FanConfig& fan,
                           const StorageStatus& storage, const fanState& state) {
  // TemperatureC starts as the last pass's value and is replaced below when a current CPU reading
  // exists.
  FanControlStatus status{.DriverDetected = readings.driverDetected,
                          .Active = fan.Enabled,
                          .TemperatureC = state.lastTemp,
                          .LastApply = state.lastApply,
                          .LastError = state.lastError};
  const FanSelection selection = selectedFanSources(fan);
  for (const FanDevice& device : readings.fans) {
    // One turning fan is enough to make control available.
    status.Available = status.Available || device.RPM > 0;
    auto sources = selection.find(device.ID);
    const bool selected = sources != selection.end();
    // The list is created with the first fan, so it stays unset, rather than empty, when no
    // channel was found.
    if (!status.Fans) {
      status.Fans.emplace();
    }
    status.Fans->push_back(
        {.ID = device.ID,
         .Name = device.Name,
         .Channel = device.Channel,
         .RPM = device.RPM,
         .PWM = device.PWM,
         .PWMPercent = pwmToPercent(device.PWM),
         .Mode = device.Mode,
         .Selected = selected,
         .ControlSources = selected ? sources->second : std::vector<std::string>()});
  }

  const Result<double> cpuTemp = controlTemperature(readings.temps);
  if (cpuTemp) {
    status.TemperatureC = *cpuTemp;
  } else if (fan.Enabled) {
    // A missing CPU sensor is reported only while fan control is enabled, and is added to the last
    // pass's error instead of replacing it.
    status.LastError = base::combineError(status.LastError, cpuTemp.error());
  }
  const std::optional<GroupReading> cpu =
      groupReading(cpuTemp ? std::optional(*cpuTemp) : std::nullopt, fan.Curve, fan);

  // Uses the same slot kinds and remembered readings as writeFanPass, so sleeping drives show the
  // temperature the pass works with. The state is only read here; nothing new is remembered.
  const StorageGroupTemperature hddDrives =
      storageGroupTemperature(storage, "front", items(fan.HDDSlotIDs), state.lastAwake);
  const StorageGroupTemperature nvmeDrives =
      storageGroupTemperature(storage, "m2", items(fan.NVMeSlotIDs), state.lastAwake);
  const std::optional<GroupReading> hdd = groupReading(hddDrives, fan.HDDCurve, fan);
  const std::optional<GroupReading> nvme = groupReading(nvmeDrives, fan.NVMeCurve, fan);
  for (const auto& [name, drives] : {std::pair{"hdd", &hddDrives}, {"nvme", &nvmeDrives}}) {
    // Listed even when a remembered temperature is shown, so a client can tell that the value is
    // not a current one.
    if (drives->fromSleeping) {
      status.SleepingSources.emplace_back(name);
    }
  }

  // Stands in for a group without a reading, whose temperature and target are then both reported
  // as 0.
  const GroupReading none;
  status.CPUTemperatureC = cpu.value_or(none).tempC;
  status.CPUTargetPWMPercent = cpu.value_or(none).target;
  status.HDDTemperatureC = hdd.value_or(none).tempC;
  status.HDDTargetPWMPercent = hdd.value_or(none).target;
  status.NVMeTemperatureC = nvme.value_or(none).tempC;
  status.NVMeTargetPWMPercent = nvme.value_or(none).target;
  // The two disk maxima are taken separately and may come from different groups: hdd at 45 degrees
  // and 40% with nvme at 60 degrees and 35% gives 60 degrees and 40%.
  status.DiskTemperatureC = std::max(status.HDDTemperatureC, status.NVMeTemperatureC);
  status.DiskTargetPWMPercent = std::max(status.HDDTargetPWMPercent, status.NVMeTargetPWMPercent);
  // The highest target over all groups. A fan that follows only some of them may run lower, and
  // the full speed forced on a fan in doubt is not reflected here.
  status.TargetPWMPercent = std::max(status.CPUTargetPWMPercent, status.DiskTargetPWMPercent);
  status.ControlSource = fanControlSource(status.CPUTargetPWMPercent, status.HDDTargetPWMPercent,
                                          status.NVMeTargetPWMPercent);
  return status;
}

}  // namespace zel::appliance
