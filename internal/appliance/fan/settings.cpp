// The fan section's checks: fixed ranges, the curves, the slot lists, and, with fan control on,
// the selected fans against the channels that are present and turning.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/appliance/fan.h"
#include "internal/base/quote.h"

namespace zel::appliance {
// Turns the settings' lists of fans per group into a list of groups per fan. A fan in both the CPU
// and HDD lists gets "cpu" and "hdd", in the order of the array below. A fan that is in no list
// has no entry.
FanSelection selectedFanSources(const FanConfig& fan) {
  FanSelection selection;
  const std::array groups{std::pair{"cpu", &fan.CPUFanIDs}, std::pair{"hdd", &fan.HDDFanIDs},
                          std::pair{"nvme", &fan.NVMeFanIDs}};
  for (const auto& [group, list] : groups) {
    for (const std::string& id : items(*list)) {
      std::vector<std::string>& sources = selection[id];
      // An ID listed twice in one group still names that group once.
      if (std::ranges::find(sources, group) == sources.end()) {
        sources.emplace_back(group);
      }
    }
  }
  return selection;
}

// Checks what interpolatePWMPercent relies on: points in rising temperature order, with duties
// from the minimum to 100. Messages count points from 1. The first problem found is returned.
Error validateFanCurve(std::string_view label, std::span<const FanPoint> curve,
                       int64_t minPWMPercent, double emergencyTempC) {
  if (curve.size() < 2 || curve.size() > 8) {
    return Error(fmt::format("fan {} curve must contain between 2 and 8 points", label));
  }
  // Both start below the allowed values, so the first point passes the order checks without a
  // special case.
  double previousTemp = -1;
  int64_t previousPWM = -1;
  for (size_t i = 0; i < curve.size(); ++i) {
    const FanPoint& point = curve[i];
    if (point.TempC < 20 || point.TempC > 100) {
      return Error(fmt::format("fan {} curve point {} temperature must be between 20 and 100",
                               label, i + 1));
    }
    // Equal temperatures are refused too, as they would give one temperature two duties.
    if (point.TempC <= previousTemp) {
      return Error(fmt::format("fan {} curve temperatures must be strictly increasing", label));
    }
    if (point.PWMPercent < minPWMPercent || point.PWMPercent > 100) {
      return Error(fmt::format("fan {} curve point {} PWM must be between minimum PWM and 100",
                               label, i + 1));
    }
    // Equal duties are allowed, so a curve may have a flat stretch.
    if (point.PWMPercent < previousPWM) {
      return Error(
          fmt::format("fan {} curve PWM values must not decrease as temperature rises", label));
    }
    previousTemp = point.TempC;
    previousPWM = point.PWMPercent;
  }
  // The two may be equal, and then the emergency wins: with a last point of 80 degrees at 90
  // percent and an emergency at 80, a reading of 80 gives 100 percent.
  if (emergencyTempC < curve.back().TempC) {
    return Error(
        fmt::format("fan emergency temperature must not be below the last {} curve point", label));
  }
  return {};
}

Error validateFanSlotIDs(std::string_view label, std::string_view kind,
                         std::span<const std::string> slotIDs) {
  const std::vector<std::string> accepted = storageSlotIDs(kind);
  for (auto it = slotIDs.begin(); it != slotIDs.end(); ++it) {
    if (std::ranges::find(accepted, *it) == accepted.end()) {
      return Error(
          fmt::format("fan {} slot {} is not a supported {} slot", label, base::quote(*it), kind));
    }
    // The search covers only the entries before this one, so it returns the current position
    // unless an earlier entry is equal.
    if (std::find(slotIDs.begin(), it, *it) != it) {
      return Error(fmt::format("fan {} slot {} is duplicated", label, base::quote(*it)));
    }
  }
  return {};
}

// Checks everything that needs no hardware. The minimum duty and the emergency temperature come
// first because the curve checks use them as bounds.
Error validateFanSettings(const FanConfig& fan) {
  // The lower bound also keeps a curve's answer above 0, the value writeFanPass reads as having no
  // temperature source.
  if (fan.MinPWMPercent < 30 || fan.MinPWMPercent > 100) {
    return Error("fan min_pwm_percent must be between 30 and 100");
  }
  if (fan.EmergencyTempC < 70 || fan.EmergencyTempC > 100) {
    return Error("fan emergency_temp_c must be between 70 and 100");
  }
  if (fan.PollSeconds < 1 || fan.PollSeconds > 10) {
    return Error("fan poll_seconds must be between 1 and 10");
  }
  const std::array curves{std::pair{"CPU", &fan.Curve}, std::pair{"HDD", &fan.HDDCurve},
                          std::pair{"NVMe", &fan.NVMeCurve}};
  for (const auto& [label, curve] : curves) {
    if (Error err = validateFanCurve(label, items(*curve), fan.MinPWMPercent, fan.EmergencyTempC)) {
      return err;
    }
  }
  // The kinds "front" and "m2" are the same ones the control pass and the status use to pick each
  // group's slots.
  if (Error err = validateFanSlotIDs("HDD", "front", items(fan.HDDSlotIDs))) {
    return err;
  }
  return validateFanSlotIDs("NVMe", "m2", items(fan.NVMeSlotIDs));
}

// Each selected fan must be present and turning in the given list. It judges the readings in fans,
// so the caller should pass a fresh discovery.
Error validateSelectedFans(const FanConfig& fan, std::span<const FanDevice> fans) {
  const FanSelection selection = selectedFanSources(fan);
  if (selection.empty()) {
    return Error("at least one fan must be selected when fan control is enabled");
  }
  for (const auto& [id, groups] : selection) {
    auto found = std::ranges::find(fans, id, &FanDevice::ID);
    if (found == fans.end()) {
      return Error(fmt::format("configured fan {} was not found", id));
    }
    if (found->RPM < 1) {
      return Error(fmt::format("fan {} reports no valid RPM and cannot be controlled safely", id));
    }
  }
  return {};
}

// The fixed settings are checked even with fan control off, so bad values cannot wait unnoticed
// until it is turned on. Hardware is consulted only when control is enabled.
Error validateFanConfig(const SystemRoot& sys, const FanConfig& fan) {
  if (Error err = validateFanSettings(fan)) {
    return err;
  }
  if (!fan.Enabled) {
    return {};
  }
  // An empty selection fails whatever the hardware holds, so the error is produced without a
  // discovery.
  if (selectedFanSources(fan).empty()) {
    return validateSelectedFans(fan, {});
  }
  return validateSelectedFans(fan, DiscoverFans(sys));
}

}  // namespace zel::appliance
