// The operations that turn the configuration into hardware settings and back, each one unit
// under `mu`, with their outcome recorded for the status document.
#include "internal/appliance/manager.h"

namespace zel::appliance {

Error Manager::recordLocked(Error err, Applied applied) {
  if (err) {
    counters.countFailure();
    lastError = err.message();
    return err;
  }
  lastError.clear();
  if (applied == Applied::yes) {
    counters.countApply();
    lastApply = sys.clock->now();
  }
  return {};
}

Manager::Outcome Manager::lastOutcome() {
  std::lock_guard lock(mu);
  return {lastApply, lastError};
}

Error Manager::applyPowerLocked(const Config& cfg) const {
  return applyPowerLimits(sys, StatePath, cfg.PL1W, cfg.PL2W);
}

Error Manager::restorePowerLocked() const {
  return restorePowerLimits(sys, StatePath);
}

Error Manager::validateFanLocked(const FanConfig& fanConfig) const {
  return validateFanConfig(sys, fanConfig);
}

Error Manager::validateGPIOLocked(const GPIOConfig& gpio) const {
  return validateGPIOConfig(gpio);
}

Error Manager::applyFanLocked(const FanConfig& fanConfig) {
  // Lock order: mu, then storageMu inside StorageStatus.
  return applyFanPass(sys, StatePath, fanConfig, DiscoverFans(sys), StorageStatus(), fan,
                      savedState);
}

Error Manager::restoreFansLocked() {
  return restoreFans(sys, StatePath, &fan.controlled);
}

Error Manager::setFanFailureLocked(Error cause) {
  Error err =
      Error::join({std::move(cause), failSafeCapturedFans(sys, StatePath, &fan.controlled)});
  counters.countFanFailSafe();
  fan.lastError = err.message();
  return err;
}

Error Manager::ApplyFanCurrent() {
  std::lock_guard lock(mu);
  // The cached document itself: nothing in the cycle saves the configuration.
  auto loaded = configCache.load(sys, ConfigPath);
  if (!loaded) {
    return setFanFailureLocked(loaded.error());
  }
  const FanConfig& fanConfig = (*loaded)->config.Fan;
  if (!fanConfig.Enabled) {
    // Switched off behind the API (a file edited, replaced or recreated): the fans still held
    // go back, rather than stay at their last duty.
    Error err = fan.controlled.empty() ? Error() : restoreFansLocked();
    fan.lastError = err.message();
    return err;
  }
  // One discovery serves the checks and the pass: both see the same channels.
  if (Error err = validateFanSettings(fanConfig)) {
    return setFanFailureLocked(err);
  }
  // One listing of the hwmon devices serves the channels and the processor's sensors.
  const HwmonDirs hwmon = hwmonDirs(sys);
  const std::vector<FanDevice> fans = DiscoverFans(sys, hwmon);
  historyFans.publish(historyFanReadings(fans), sys.clock->monotonic());
  if (Error err = validateSelectedFans(fanConfig, fans)) {
    return setFanFailureLocked(err);
  }
  // A pass that cannot capture cannot run; the fans already held must not stay at their last
  // duty meanwhile. The fail-safe touches nothing when the saved state itself is in doubt.
  auto captured = captureSelectedFans(sys, StatePath, fanConfig, fans, savedState);
  if (!captured) {
    return setFanFailureLocked(captured.error());
  }
  // A pass that fails has already put the fans it had trouble with at full speed. It works on a
  // copy of the storage status, so that no scan waits behind its writes.
  Error err = writeFanPass(sys, fanConfig, fans, *captured, StorageStatus(), fan, hwmon);
  if (err) {
    counters.countFanFailSafe();
  }
  fan.lastError = err.message();
  return err;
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
  auto cfg = loadConfigLocked();
  if (!cfg) {
    return recordLocked(cfg.error(), Applied::no);
  }
  if (Error err = validateLocked(*cfg)) {
    return recordLocked(err, Applied::no);
  }
  return recordLocked(applyLocked(*cfg), Applied::yes);
}

Error Manager::Restore() {
  std::lock_guard lock(mu);
  return recordLocked(restoreLocked(), Applied::no);
}

Error Manager::DisableAndRestore() {
  std::lock_guard lock(mu);
  // Failures before the restore leave the recorded outcome as it was.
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
  if (Error err = writeConfigLocked(*cfg)) {
    return err;
  }
  return recordLocked(restoreLocked(), Applied::no);
}

Error Manager::SaveAndApply(Config cfg) {
  std::lock_guard lock(mu);
  normalizeConfig(cfg);
  auto previous = loadConfigLocked();
  if (Error err = validateLocked(cfg)) {
    return recordLocked(err, Applied::no);
  }
  if (Error err = writeConfigLocked(cfg)) {
    return recordLocked(err, Applied::no);
  }
  // The new document stays saved whatever the hardware says next.
  Error fanRestore;
  if (previous && previous->Fan.Enabled && !cfg.Fan.Enabled) {
    fanRestore = restoreFansLocked();
  }
  return recordLocked(Error::join({std::move(fanRestore), applyLocked(cfg)}), Applied::yes);
}

Error Manager::SaveGlobalConfig(const GlobalConfig& global) {
  std::lock_guard lock(mu);
  auto cfg = loadConfigLocked();
  if (!cfg) {
    return recordLocked(cfg.error(), Applied::no);
  }
  cfg->Enabled = global.Enabled;
  cfg->PL1W = global.PL1W;
  cfg->PL2W = global.PL2W;
  cfg->ReapplySeconds = global.ReapplySeconds;
  if (Error err = validateGlobalLocked(*cfg)) {
    return recordLocked(err, Applied::no);
  }
  if (Error err = writeConfigLocked(*cfg)) {
    return recordLocked(err, Applied::no);
  }
  return recordLocked(cfg->Enabled ? applyPowerLocked(*cfg) : restorePowerLocked(), Applied::yes);
}

Error Manager::SaveFanConfig(const FanConfig& fanConfig) {
  std::lock_guard lock(mu);
  auto cfg = loadConfigLocked();
  if (!cfg) {
    return recordLocked(cfg.error(), Applied::no);
  }
  const bool wasEnabled = cfg->Fan.Enabled;
  cfg->Fan = fanConfig;
  normalizeConfig(*cfg);
  if (Error err = validateFanLocked(cfg->Fan)) {
    return recordLocked(err, Applied::no);
  }
  if (Error err = writeConfigLocked(*cfg)) {
    return recordLocked(err, Applied::no);
  }
  if (wasEnabled && !cfg->Fan.Enabled) {
    return recordLocked(restoreFansLocked(), Applied::yes);
  }
  return recordLocked(cfg->Fan.Enabled ? applyFanLocked(cfg->Fan) : Error(), Applied::yes);
}

Error Manager::SaveGPIOConfig(const GPIOConfig& gpio) {
  std::lock_guard lock(mu);
  auto cfg = loadConfigLocked();
  if (!cfg) {
    return recordLocked(cfg.error(), Applied::no);
  }
  cfg->GPIO = gpio;
  normalizeConfig(*cfg);
  if (Error err = validateGPIOLocked(cfg->GPIO)) {
    return recordLocked(err, Applied::no);
  }
  // The button loop picks the new settings up by itself; nothing was applied.
  return recordLocked(writeConfigLocked(*cfg), Applied::no);
}

GPIOPollResult Manager::PollGPIO(const GPIOConfig& gpio, const gpioPortReader* reader,
                                 gpioInstant now) {
  return PollGPIO(planGPIOPoll(gpio), reader, now);
}

GPIOPollResult Manager::PollGPIO(const gpioPollPlan& plan, const gpioPortReader* reader,
                                 gpioInstant now) {
  GPIOPollResult result;
  {
    std::lock_guard lock(gpioMu);
    result = pollGPIO(gpioRuntime, plan, reader, now);
  }
  for (const GPIOEvent& event : result.events) {
    if (event.Kind == GPIOEventKind::action) {
      counters.countButtonEvent(event.ButtonID);
    }
  }
  return result;
}

void Manager::ResetGPIO(bool keepError, bool available, const Error& err) {
  std::lock_guard lock(gpioMu);
  resetGPIORuntime(gpioRuntime, keepError, available, err);
}

appliance::GPIOStatus Manager::GPIOStatus(const GPIOConfig& gpio) {
  const bool portDeviceExists = !gpio.Enabled && sys.files->stat(GPIOPortPath()).has_value();
  std::lock_guard lock(gpioMu);
  return gpioStatus(gpioRuntime, gpio, portDeviceExists, sys.clock->monotonic());
}

std::string Manager::GPIOPortPath() const {
  return sys.rooted("/dev/port");
}

Error Manager::PlayGPIOFeedback(const GPIOEvent& event, const std::stop_token& stop) {
  if (!IsFeedback(event)) {
    return {};
  }
  std::lock_guard lock(gpioFeedbackMu);
  const gpioSleep sleep = [&](gpioDuration period) { sys.clock->sleepFor(stop, period); };
  const linuxGPIOToneOutput speaker(sys.rooted(gpioSpeakerDevicePath), sleep);
  const linuxGPIOLEDOutput led(GPIOPortPath(), sleep);
  return runGPIOFeedback(event.Feedback->Tones, event.Feedback->Flashes, &speaker, &led);
}

}  // namespace zel::appliance
