// The status document: one consistent picture of the whole system, built under `mu`.
#include "internal/appliance/status.h"

#include "internal/appliance/manager.h"

namespace zel::appliance {

appliance::Status Manager::Status() {
  std::lock_guard lock(mu);
  return statusLocked();
}

std::optional<appliance::Status> Manager::TryStatus() {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::nullopt;
  }
  return statusLocked();
}

appliance::Status Manager::statusLocked() {
  appliance::Status doc{.Version = Version, .LastApply = lastApply, .LastError = lastError};
  auto addError = [&doc](const Error& err) {
    doc.LastError = base::combineError(doc.LastError, err);
  };

  DeviceIdentity id = deviceSystemInfo(sys);
  doc.DeviceName = std::move(id.DeviceName);
  doc.OSName = std::move(id.OSName);
  doc.OSVersion = std::move(id.OSVersion);
  if (!fan.lastError.empty()) {
    addError(Error(fan.lastError));
  }

  // Without a known processor nothing below can be interpreted.
  auto model = CPUModel(sys);
  if (!model) {
    addError(model.error());
    return doc;
  }
  doc.CPUModel = *model;
  auto profile = DetectProfile(*model);
  if (!profile) {
    addError(profile.error());
    return doc;
  }
  doc.Profile = std::move(*profile);
  doc.Supported = true;

  if (auto cfg = loadConfigLocked()) {
    doc.Config = std::move(*cfg);
  } else {
    addError(cfg.error());
  }

  if (auto packages = DiscoverPackages(sys)) {
    // The hardware may allow less than the profile; clients must not offer more than both.
    doc.EffectiveMaxPL1W = doc.Profile.MaxPL1;
    doc.EffectiveMaxPL2W = doc.Profile.MaxPL2;
    doc.Packages.emplace();
    for (const Package& pkg : *packages) {
      PackageStatus& s = doc.Packages->emplace_back(packageStatus(pkg));
      s.PowerW = powerMeter.watts(sys, pkg.Path);
      if (s.PL1MaxW > 0 && s.PL1MaxW < doc.EffectiveMaxPL1W) {
        doc.EffectiveMaxPL1W = s.PL1MaxW;
      }
      if (s.PL2MaxW > 0 && s.PL2MaxW < doc.EffectiveMaxPL2W) {
        doc.EffectiveMaxPL2W = s.PL2MaxW;
      }
    }
  } else {
    addError(packages.error());
  }

  // One listing of the hwmon devices and one reading of the sensors serve the temperatures and
  // the fan status.
  const HwmonDirs hwmon = hwmonDirs(sys);
  std::vector<Temperature> temps = temperatures(sys, hwmon);
  doc.CPUTemperature = summarizeCPUTemperatures(temps);
  doc.GPURuntime = nullWhenEmpty(gpuRuntime(sys));

  // One storage snapshot for both members, so the fan targets match the drives shown. The fan
  // section is all zero when the configuration could not be read.
  doc.Storage = StorageStatus();
  doc.FanControl = fanStatus(FanReadings{.driverDetected = IT87DriverDetected(hwmon),
                                         .fans = DiscoverFans(sys, hwmon),
                                         .temps = temps},
                             doc.Config.Fan, doc.Storage, fan);
  doc.Temperatures = nullWhenEmpty(std::move(temps));
  // Lock order: mu, then gpioMu.
  doc.GPIO = GPIOStatus(doc.Config.GPIO);
  return doc;
}

void hideAdministratorDetails(Status& status) {
  if (status.Config.GPIO.Scripts) {
    for (GPIOScript& script : *status.Config.GPIO.Scripts) {
      script.Body.clear();
    }
  }
  if (status.Storage.Slots) {
    for (StorageSlot& slot : *status.Storage.Slots) {
      slot.Serial.clear();
    }
  }
}

}  // namespace zel::appliance
