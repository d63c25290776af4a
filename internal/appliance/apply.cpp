// The operations that turn the configuration into hardware settings and back, each one unit
// under `mu`, with their outcome recorded for the status document.
#include "internal/appliance/manager.h"

namespace zel::appliance {

// Loads or accepts a configuration, checks it, stores it and drives the hardware to match, or
// gives the original settings back. Public operations take `mu` once and then call the Locked
// helpers, which here take no lock themselves. Saves validate before writing and write before
// applying, so a refused configuration reaches neither the file nor the hardware, while a hardware
// failure is reported after the file has changed. The outcome lands in lastError and lastApply,
// which lastOutcome reads.
void Manager::recordFailure(const Error& err) {
  lastError = err.message();
}

// With `applied` false the time is left alone, so after a restore lastOutcome still shows when
// settings were last applied.
void Manager::recordSuccess(bool applied) {
  lastError.clear();
  if (applied) {
    lastApply = base::Time::now();
  }
}

// Both values are copied under one lock, so the pair cannot mix two operations.
Manager::Outcome Manager::lastOutcome() {
  std::lock_guard lock(mu);
  return {lastApply, lastError};
}

// The fan and button sections have no checks or hardware steps of their own yet; these are
// the places where fan control and the buttons plug into the sequences.
Error Manager::validateFanLocked(const FanConfig&) const {
  return {};
}
Error Manager::validateGPIOLocked(const GPIOConfig&) const {
  return {};
}
Error Manager::applyFanLocked(const FanConfig&) {
  return {};
}
Error Manager::restoreFansLocked() {
  return {};
}

Error Manager::validateLocked(const Config& cfg) const {
  if (Error err = validateGlobalLocked(cfg)) {
    return err;
  }
  if (Error err = validateFanLocked(cfg.Fan)) {
    return err;
  }
  return validateGPIOLocked(cfg.GPIO);
}

// Fans are handled even when power fails, and the join reports both errors. Disabled power is
// actively restored, but disabled fans are left untouched, so callers must handle the switch from
// on to off.
Error Manager::applyLocked(const Config& cfg) {
  Error power = cfg.Enabled ? applyPowerLocked(cfg) : restorePowerLocked();
  Error fans = cfg.Fan.Enabled ? applyFanLocked(cfg.Fan) : Error();
  return Error::join({std::move(power), std::move(fans)});
}

Error Manager::restoreLocked() {
  Error power = restorePowerLocked();
  Error fans = restoreFansLocked();
  return Error::join({std::move(power), std::move(fans)});
}

Error Manager::ApplyCurrent() {
  std::lock_guard lock(mu);
  Error err = [&] {
    auto cfg = loadConfigLocked();
    if (!cfg) {
      return cfg.error();
    }
    if (Error e = validateLocked(*cfg)) {
      return e;
    }
    return applyLocked(*cfg);
  }();
  if (err) {
    recordFailure(err);
    return err;
  }
  recordSuccess(true);
  return {};
}

// The stored document keeps its enabled flags, so a later ApplyCurrent can apply the settings
// again.
Error Manager::Restore() {
  std::lock_guard lock(mu);
  if (Error err = restoreLocked()) {
    recordFailure(err);
    return err;
  }
  recordSuccess(false);
  return {};
}

Error Manager::DisableAndRestore() {
  std::lock_guard lock(mu);
  auto cfg = loadConfigLocked();
  if (!cfg) {
    return cfg.error();
  }
  cfg->Enabled = false;
  cfg->Fan.Enabled = false;
  cfg->GPIO.Enabled = false;
  if (Error err = validateLocked(*cfg)) {
    return err;
  }
  // Saved before restoring: if the hardware step fails, the file already says disabled, and a
  // later ApplyCurrent takes the restore branch for power.
  if (Error err = base::writeJSONAtomic(ConfigPath, *cfg, 0600)) {
    return err;
  }
  if (Error err = restoreLocked()) {
    recordFailure(err);
    return err;
  }
  recordSuccess(false);
  return {};
}

Error Manager::SaveAndApply(Config cfg) {
  std::lock_guard lock(mu);
  // Normalised before the checks, so what is validated is exactly what is written.
  normalizeConfig(cfg);
  // Read before the write replaces it. A failure here is tolerated, so a save can replace a
  // document that no longer loads.
  auto previous = loadConfigLocked();
  if (Error err = validateLocked(cfg)) {
    recordFailure(err);
    return err;
  }
  if (Error err = base::writeJSONAtomic(ConfigPath, cfg, 0600)) {
    recordFailure(err);
    return err;
  }
  // The new document stays saved whatever the hardware says next.
  Error fanRestore;
  // Only on-to-off needs this, because applyLocked skips disabled fans; off-to-off leaves them
  // alone.
  if (previous && previous->Fan.Enabled && !cfg.Fan.Enabled) {
    fanRestore = restoreFansLocked();
  }
  Error err = Error::join({std::move(fanRestore), applyLocked(cfg)});
  if (err) {
    recordFailure(err);
    return err;
  }
  recordSuccess(true);
  return {};
}

Error Manager::SaveGlobalConfig(const GlobalConfig& global) {
  std::lock_guard lock(mu);
  Error err = [&] {
    auto cfg = loadConfigLocked();
    if (!cfg) {
      return cfg.error();
    }
    // Only these four fields are copied, so the stored fan and button sections survive a global
    // save.
    cfg->Enabled = global.Enabled;
    cfg->PL1W = global.PL1W;
    cfg->PL2W = global.PL2W;
    cfg->ReapplySeconds = global.ReapplySeconds;
    if (Error e = validateGlobalLocked(*cfg)) {
      return e;
    }
    if (Error e = base::writeJSONAtomic(ConfigPath, *cfg, 0600)) {
      return e;
    }
    return cfg->Enabled ? applyPowerLocked(*cfg) : restorePowerLocked();
  }();
  if (err) {
    recordFailure(err);
    return err;
  }
  recordSuccess(true);
  return {};
}

Error Manager::SaveFanConfig(const FanConfig& fan) {
  std::lock_guard lock(mu);
  Error err = [&] {
    auto cfg = loadConfigLocked();
    if (!cfg) {
      return cfg.error();
    }
    // Taken before the section is overwritten; it is the only record that the fans may need giving
    // back.
    const bool wasEnabled = cfg->Fan.Enabled;
    cfg->Fan = fan;
    normalizeConfig(*cfg);
    if (Error e = validateFanLocked(cfg->Fan)) {
      return e;
    }
    if (Error e = base::writeJSONAtomic(ConfigPath, *cfg, 0600)) {
      return e;
    }
    if (wasEnabled && !cfg->Fan.Enabled) {
      return restoreFansLocked();
    }
    return cfg->Fan.Enabled ? applyFanLocked(cfg->Fan) : Error();
  }();
  if (err) {
    recordFailure(err);
    return err;
  }
  recordSuccess(true);
  return {};
}

Error Manager::SaveGPIOConfig(const GPIOConfig& gpio) {
  std::lock_guard lock(mu);
  Error err = [&] {
    auto cfg = loadConfigLocked();
    if (!cfg) {
      return cfg.error();
    }
    cfg->GPIO = gpio;
    // A section sent with version 0 is replaced by the defaults here, before it is checked and
    // written.
    normalizeConfig(*cfg);
    if (Error e = validateGPIOLocked(cfg->GPIO)) {
      return e;
    }
    return base::writeJSONAtomic(ConfigPath, *cfg, 0600);
  }();
  if (err) {
    recordFailure(err);
    return err;
  }
  // The button loop picks the new settings up by itself; nothing was applied.
  recordSuccess(false);
  return {};
}

}  // namespace zel::appliance
