// The control pass: each selected fan runs at the highest duty its groups' curves ask for,
// every fan at full speed in an emergency, and any fan in doubt at full speed.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/appliance/fan.h"
#include "internal/appliance/identity.h"

namespace zel::appliance {
namespace {

// Reads temperatures, turns them into one percentage per group and writes duties to the fan
// channels. A pass goes through applyFanPass: captureSelectedFans must succeed first, and only
// then does writeFanPass release fans no longer selected, work out the groups and call setFanPWM
// for each selected fan. Between passes, fanState carries the fans under control and the last
// temperature each drive showed while awake. Errors on single fans are collected rather than
// returned at once, so one bad channel does not keep the others from being set.
constexpr int kFullSpeedRaw = 255;

// Built afresh in each writeFanPass. The name has to match the group names that selectedFanSources
// yields, because the pass looks groups up by it and uses the result directly.
struct Group {
  std::string_view name;
  std::span<const std::string> fans;
  // Read only by the emergency test; the duty comes from percent. A group without a temperature
  // cannot raise an emergency.
  std::optional<double> tempC;
  int percent = 0;  // 0 when there is nothing to go by
};

// The group's percentage for the pass: its curve's answer; the first point's duty for drives that
// all sleep unread; full speed for drives not yet scanned; 0 when there is nothing to go by.
int groupPercent(const FanConfig& fan, std::span<const FanPoint> curve,
                 const StorageGroupTemperature& drives) {
  // A temperature wins over both flags: sleeping drives with a remembered reading arrive here with
  // fromSleeping set as well.
  if (drives.tempC) {
    return interpolatePWMPercent(curve, fan.MinPWMPercent, *drives.tempC, fan.EmergencyTempC);
  }
  // Feeding the first point's own temperature back in still applies the minimum and the emergency
  // limit. With a first point of 30 degrees at 20% and a minimum of 25%, the answer is 25.
  if (drives.fromSleeping && !curve.empty()) {
    return interpolatePWMPercent(curve, fan.MinPWMPercent, curve.front().TempC, fan.EmergencyTempC);
  }
  // The 0 is a marker, not a duty: writeFanPass takes a highest value of 0 as having no source and
  // goes to full speed.
  return drives.pending ? 100 : 0;
}

// Readings are keyed by slot ID, so another drive placed in the same slot must not inherit its
// predecessor's temperature.
bool sameDrive(const awakeReading& reading, const StorageSlot& slot) {
  return reading.Device == slot.Device && reading.Serial == slot.Serial;
}

bool inGroup(const StorageSlot& slot, std::string_view kind, std::span<const std::string> ids) {
  return slot.Kind == kind && std::ranges::find(ids, slot.ID) != ids.end();
}

}  // namespace

// Halves round away from zero: 50% is 127.5 and becomes 128. Within 0 to 100 only 100% gives 255,
// since 99% gives 252, so setFanPWM can recognise full speed by the raw value.
int percentToPWM(int percent) {
  return static_cast<int>(std::lround(percent * 255.0 / 100.0));
}

// Several raw values share a percentage, as 127 and 128 both give 50, but any whole percentage
// from 0 to 100 survives the trip through percentToPWM and back.
int pwmToPercent(int64_t pwm) {
  return static_cast<int>(std::lround(static_cast<double>(pwm) * 100.0 / 255.0));
}

// Expects the points in rising order of temperature. The emergency limit is tested before the
// curve, so it overrides even a curve that asks for less at that temperature.
int interpolatePWMPercent(std::span<const FanPoint> curve, int64_t minPWMPercent, double tempC,
                          double emergencyTempC) {
  // Without a curve there is nothing to go by: full speed.
  if (tempC >= emergencyTempC || curve.empty()) {
    return 100;
  }
  int64_t percent = 0;
  // Outside the curve the end points' duties are held, not extrapolated. These two branches also
  // catch a curve with a single point, so the search below has a point on either side.
  if (tempC <= curve.front().TempC) {
    percent = curve.front().PWMPercent;
  } else if (tempC >= curve.back().TempC) {
    percent = curve.back().PWMPercent;
  } else {
    // Starting at the second point keeps upper - 1 valid, and the search succeeds because tempC is
    // below the last point. The point before the match is strictly colder than tempC, so the
    // division cannot be by zero, even where two points share a temperature.
    auto upper = std::ranges::find_if(curve.subspan(1),
                                      [tempC](const FanPoint& p) { return p.TempC >= tempC; });
    const FanPoint& lo = *(upper - 1);
    const FanPoint& hi = *upper;
    const double fraction = (tempC - lo.TempC) / (hi.TempC - lo.TempC);
    // Between 40 degrees at 30% and 60 degrees at 70%, a reading of 47 gives a fraction of 0.35
    // and 0.35 * 40 + 30 = 44%.
    percent = std::llround(fraction * static_cast<double>(hi.PWMPercent - lo.PWMPercent) +
                           static_cast<double>(lo.PWMPercent));
  }
  // The minimum is applied before the cap, so a configured minimum above 100 still ends at 100.
  return static_cast<int>(std::min<int64_t>(std::max(percent, minPWMPercent), 100));
}

Result<double> controlTemperature(const SystemRoot& sys) {
  return controlTemperature(temperatures(sys));
}

Result<double> controlTemperature(std::span<const Temperature> temps) {
  // std::ranges::max needs at least one element, so an empty list has to become an error first.
  if (temps.empty()) {
    return base::fail(Error("no readable coretemp sensor was found"));
  }
  return std::ranges::max(temps, {}, &Temperature::Celsius).Celsius;
}

std::optional<double> maximumStorageTemperature(std::span<const StorageSlot> slots,
                                                std::string_view kind,
                                                std::span<const std::string> slotIDs) {
  std::optional<double> hottest;
  for (const StorageSlot& slot : slots) {
    // Zero or less counts as no reading, so a group without a positive temperature yields nullopt
    // rather than 0.
    if (slot.Kind == kind && slot.TemperatureC > 0 &&
        std::ranges::find(slotIDs, slot.ID) != slotIDs.end()) {
      hottest = std::max(hottest.value_or(slot.TemperatureC), slot.TemperatureC);
    }
  }
  return hottest;
}

// Entries are overwritten but not removed here, so a drive that falls asleep keeps the last value
// it showed while awake.
void rememberAwakeTemperatures(const StorageStatus& storage, AwakeReadings& readings) {
  for (const StorageSlot& slot : items(storage.Slots)) {
    if (slot.TemperatureC > 0 && slot.Activity != "sleeping") {
      readings[slot.ID] = {
          .Device = slot.Device, .Serial = slot.Serial, .TemperatureC = slot.TemperatureC};
    }
  }
}

StorageGroupTemperature storageGroupTemperature(const StorageStatus& storage, std::string_view kind,
                                                std::span<const std::string> slotIDs,
                                                const AwakeReadings& readings) {
  // No scan has filled the status yet. Pending makes groupPercent answer 100 until one has.
  if (storage.UpdatedAt.isZero()) {
    return {.pending = true};
  }
  const std::span<const StorageSlot> slots = items(storage.Slots);
  StorageGroupTemperature group{.tempC = maximumStorageTemperature(slots, kind, slotIDs)};
  bool anyDrive = false;
  // Starts true and is cleared by the first drive that is not asleep; anyDrive keeps a group
  // without drives from passing as a sleeping one.
  bool allAsleep = true;
  for (const StorageSlot& slot : slots) {
    if (!inGroup(slot, kind, slotIDs) || slot.Device.empty()) {
      continue;
    }
    anyDrive = true;
    // A drive marked as sleeping that still reports a temperature is not asleep here: its value
    // already counted in the maximum above, and it clears fromSleeping.
    const bool asleep = slot.Activity == "sleeping" && slot.TemperatureC <= 0;
    allAsleep = allAsleep && asleep;
    auto last = readings.find(slot.ID);
    // A remembered value can only raise the group: with one drive awake at 38 degrees and a
    // sleeping one last seen at 44, the group stands at 44.
    if (asleep && last != readings.end() && sameDrive(last->second, slot)) {
      group.tempC =
          std::max(group.tempC.value_or(last->second.TemperatureC), last->second.TemperatureC);
    }
  }
  group.fromSleeping = anyDrive && allAsleep;
  return group;
}

Error setFanPWM(const SystemRoot& sys, int percent, const FanDevice& fan) {
  if (percent < 0 || percent > 100) {
    return Error(fmt::format("invalid fan PWM percent {}", percent));
  }
  const int raw = percentToPWM(percent);
  const int n = fan.Channel;
  // Duty and mode are both read before anything is written, so an unreadable channel is left
  // untouched.
  auto current = base::readInt(fan.PWMPath, *sys.files);
  if (!current) {
    return Error::wrap(fmt::format("read pwm{}", n), current.error());
  }
  auto mode = base::readInt(fan.EnablePath, *sys.files);
  if (!mode) {
    return Error::wrap(fmt::format("read pwm{} mode", n), mode.error());
  }
  // Mode 0 is the full-speed mode. A channel already there with duty 255 needs no write, so
  // repeated full-speed requests leave it alone.
  if (raw == kFullSpeedRaw && *current == kFullSpeedRaw && *mode == 0) {
    return {};
  }
  // Leaving full-speed mode with the duty still at its old value would be a jump; set the
  // duty first.
  if (raw < kFullSpeedRaw && *mode == 0) {
    if (Error err = base::writeAndVerify(fan.PWMPath, raw, *sys.files)) {
      return Error::wrap(fmt::format("leave pwm{} full-speed mode", n), err);
    }
  }
  if (Error err = base::writeAndVerify(fan.EnablePath, 1, *sys.files)) {
    return Error::wrap(fmt::format("switch pwm{} to manual mode", n), err);
  }
  // For a channel that was not in mode 0 this is the first write of the duty, which has to follow
  // the switch to manual mode.
  if (Error err = base::writeAndVerify(fan.PWMPath, raw, *sys.files)) {
    return Error::wrap(fmt::format("write pwm{}", n), err);
  }
  // Some firmware takes the channel back after a write; only manual mode keeps our duty.
  auto after = base::readInt(fan.EnablePath, *sys.files);
  if (!after) {
    return after.error();
  }
  if (raw < kFullSpeedRaw && *after != 1) {
    return Error(fmt::format("pwm{} mode changed to {} instead of manual mode", n, *after));
  }
  // At full speed mode 0 is as good as manual, so both pass; below it, the check above accepts
  // manual mode alone.
  if (raw == kFullSpeedRaw && *after != 0 && *after != 1) {
    return Error(fmt::format("pwm{} returned unexpected full-speed mode {}", n, *after));
  }
  return {};
}

Result<originalFanState> captureSelectedFans(const SystemRoot& sys, const std::string& statePath,
                                             const FanConfig& fan, std::span<const FanDevice> fans,
                                             SavedStateCache& saved) {
  std::vector<const FanDevice*> selected;
  for (const auto& [id, groups] : selectedFanSources(fan)) {
    auto found = std::ranges::find(fans, id, &FanDevice::ID);
    if (found == fans.end()) {
      // One missing fan fails the whole capture, so applyFanPass ends before any duty is written.
      return base::fail(Error(fmt::format("configured fan {} was not found", id)));
    }
    // Points into the caller's fans, which must stay in place until the capture returns.
    selected.push_back(&*found);
  }
  // Every selected fan is recorded before the first write, so none can be left unrestorable.
  return captureOriginalFans(sys, statePath, selected, saved);
}

Error writeFanPass(const SystemRoot& sys, const FanConfig& fan, std::span<const FanDevice> fans,
                   const originalFanState& captured, const StorageStatus& storage,
                   fanState& state) {
  return writeFanPass(sys, fan, fans, captured, storage, state, hwmonDirs(sys));
}

Error writeFanPass(const SystemRoot& sys, const FanConfig& fan, std::span<const FanDevice> fans,
                   const originalFanState& captured, const StorageStatus& storage, fanState& state,
                   const HwmonDirs& hwmon) {
  const FanSelection selection = selectedFanSources(fan);
  std::vector<Error> errors;
  // A fan taken out of every group goes back to what it was, not left at its last duty.
  for (auto it = state.controlled.begin(); it != state.controlled.end();) {
    if (selection.contains(*it)) {
      ++it;
      continue;
    }
    const auto saved = std::ranges::find(captured.Fans, *it, &originalFan::ID);
    const auto device = std::ranges::find(fans, *it, &FanDevice::ID);
    // A fan that has no saved entry or is no longer present cannot be restored, so it is simply
    // dropped from the set.
    if (saved != captured.Fans.end() && device != fans.end()) {
      // When the restore fails, the fan is sent to full speed and stays in the set, so the next
      // pass tries the restore again.
      if (Error err = restoreFan(sys, *saved, *device)) {
        errors.push_back(std::move(err));
        errors.push_back(setFanPWM(sys, 100, *device));
        ++it;
        continue;
      }
    }
    it = state.controlled.erase(it);
  }

  rememberAwakeTemperatures(storage, state.lastAwake);
  // A failed CPU reading is not an error of the pass by itself. The cpu group gets 0, and fans
  // with another usable group follow that one.
  const Result<double> cpuTemp = controlTemperature(temperatures(sys, hwmon));
  const StorageGroupTemperature hdd =
      storageGroupTemperature(storage, "front", items(fan.HDDSlotIDs), state.lastAwake);
  const StorageGroupTemperature nvme =
      storageGroupTemperature(storage, "m2", items(fan.NVMeSlotIDs), state.lastAwake);
  std::array groups{
      Group{.name = "cpu",
            .fans = items(fan.CPUFanIDs),
            .tempC = cpuTemp ? std::optional(*cpuTemp) : std::nullopt,
            .percent = cpuTemp ? interpolatePWMPercent(items(fan.Curve), fan.MinPWMPercent,
                                                       *cpuTemp, fan.EmergencyTempC)
                               : 0},
      Group{.name = "hdd",
            .fans = items(fan.HDDFanIDs),
            .tempC = hdd.tempC,
            .percent = groupPercent(fan, items(fan.HDDCurve), hdd)},
      Group{.name = "nvme",
            .fans = items(fan.NVMeFanIDs),
            .tempC = nvme.tempC,
            .percent = groupPercent(fan, items(fan.NVMeCurve), nvme)},
  };
  // A hot group drives every fan, but only when it has fans of its own to blame.
  const bool emergency = std::ranges::any_of(groups, [&](const Group& group) {
    // The temperature may be a remembered one from a sleeping drive, so such a reading can also
    // raise the emergency.
    return !group.fans.empty() && group.tempC && *group.tempC >= fan.EmergencyTempC;
  });

  int highest = 0;
  for (const auto& [id, groupNames] : selection) {
    const auto found = std::ranges::find(fans, id, &FanDevice::ID);
    if (found == fans.end()) {
      errors.emplace_back(fmt::format("configured fan {} was not found", id));
      continue;
    }
    const FanDevice& device = *found;
    // Entered before any write, so a fan whose write fails is still given back once it leaves
    // every group.
    state.controlled.insert(id);
    // A fan that does not report turning is sent to full speed and reported, whatever its groups
    // ask for.
    if (device.RPM < 1) {
      errors.emplace_back(fmt::format("fan {} reports no valid RPM", device.ID));
      errors.push_back(setFanPWM(sys, 100, device));
      continue;
    }
    int target = 100;
    if (!emergency) {
      target = 0;
      for (const std::string& groupName : groupNames) {
        // A fan in a cpu group at 40% and an hdd group at 55% gets 55. A group at 0 cannot pull
        // the others down.
        target = std::max(target, std::ranges::find(groups, groupName, &Group::name)->percent);
      }
      if (target == 0) {
        errors.emplace_back(fmt::format(
            "no selected temperature source is available for fan {}; forced to full speed",
            device.ID));
        target = 100;
      }
    }
    if (Error err = setFanPWM(sys, target, device)) {
      errors.push_back(Error::wrap(fmt::format("set fan {} to {}%", device.ID, target), err));
      // The full-speed attempt is made even though the channel has just failed, and its outcome
      // joins the first error.
      errors.push_back(setFanPWM(sys, 100, device));
      continue;
    }
    highest = std::max(highest, target);
  }
  // Any error leaves lastApply, lastTarget and lastTemp as they were, although some fans may
  // already have new duties.
  if (Error err = Error::join(std::move(errors))) {
    return err;
  }
  state.lastApply = sys.clock->now();
  state.lastTarget = highest;
  if (cpuTemp) {
    state.lastTemp = *cpuTemp;
  }
  return {};
}

Error applyFanPass(const SystemRoot& sys, const std::string& statePath, const FanConfig& fan,
                   std::span<const FanDevice> fans, const StorageStatus& storage, fanState& state) {
  // An empty cache makes this call read the saved files afresh; repeated passes should hand in a
  // cache of their own.
  SavedStateCache fresh;
  return applyFanPass(sys, statePath, fan, fans, storage, state, fresh);
}

Error applyFanPass(const SystemRoot& sys, const std::string& statePath, const FanConfig& fan,
                   std::span<const FanDevice> fans, const StorageStatus& storage, fanState& state,
                   SavedStateCache& saved) {
  auto captured = captureSelectedFans(sys, statePath, fan, fans, saved);
  if (!captured) {
    return captured.error();
  }
  return writeFanPass(sys, fan, fans, *captured, storage, state);
}

}  // namespace zel::appliance
