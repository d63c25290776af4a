// Fan control: the it87 fan channels, the settings that drive them, the original state the
// system gives back, the control pass with its fail-safe, and the fans as clients see them.
// Everything reaches the machine through a SystemRoot; the curve maths and the selection are
// pure and stand apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/file_stamp.h"
#include "internal/appliance/identity.h"
#include "internal/appliance/storage.h"
#include "internal/appliance/system.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// ---- Discovery ----

// One controllable fan channel as one discovery found it; callers that change the channel read
// its files again.
struct FanDevice {
  std::string ID;  // "<chip>:<device>:fan<N>", e.g. "it8613:it87.2608:fan2"
  std::string Name;
  int Channel = 0;
  int64_t RPM = 0;
  int64_t PWM = 0;   // raw duty, 0 to 255
  int64_t Mode = 0;  // pwmN_enable: 0 full speed, 1 manual, 2 automatic
  std::string InputPath;
  std::string PWMPath;
  std::string EnablePath;
};

// Whether a hwmon chip name belongs to the it87 driver.
[[nodiscard]] bool isIT87Name(std::string_view name);
// Every channel whose speed, duty and mode files read as integers, sorted by ID; what cannot be
// read is left out. Each call reads the channels' values anew.
[[nodiscard]] std::vector<FanDevice> DiscoverFans(const SystemRoot& sys);
// The same over directories just listed.
[[nodiscard]] std::vector<FanDevice> DiscoverFans(const SystemRoot& sys, const HwmonDirs& dirs);
// Whether any hwmon device of the it87 driver is present, with usable channels or not.
[[nodiscard]] bool IT87DriverDetected(const SystemRoot& sys);
[[nodiscard]] bool IT87DriverDetected(const HwmonDirs& dirs);

// ---- Settings ----

// Fan ID -> the groups ("cpu", "hdd", "nvme") whose lists name it.
using FanSelection = std::map<std::string, std::vector<std::string>, std::less<>>;

[[nodiscard]] FanSelection selectedFanSources(const FanConfig& fan);
// `label` is "CPU", "HDD" or "NVMe".
[[nodiscard]] Error validateFanCurve(std::string_view label, std::span<const FanPoint> curve,
                                     int64_t minPWMPercent, double emergencyTempC);
// Every ID must name a row of the slot table of `kind`, once.
[[nodiscard]] Error validateFanSlotIDs(std::string_view label, std::string_view kind,
                                       std::span<const std::string> slotIDs);
// The checks that need no hardware: ranges, curves and slot lists.
[[nodiscard]] Error validateFanSettings(const FanConfig& fan);
// With fan control enabled: at least one fan selected, each present in `fans` and turning.
[[nodiscard]] Error validateSelectedFans(const FanConfig& fan, std::span<const FanDevice> fans);
// All checks; the fans are discovered only when some are selected.
[[nodiscard]] Error validateFanConfig(const SystemRoot& sys, const FanConfig& fan);

// ---- Original state, restore and fail-safe ----

struct originalFan {
  std::string ID;
  int64_t PWM = 0;
  int64_t Mode = 0;
};

struct originalFanState {
  int64_t Version = 0;
  base::Time CapturedAt;
  std::vector<originalFan> Fans;
};

// Fan IDs, in order.
using FanIDs = std::set<std::string, std::less<>>;

// "original-fan-state.json" in the directory of the power state file.
[[nodiscard]] std::string fanStatePath(const std::string& statePath);
// A missing file stays recognisable as errNotExist.
[[nodiscard]] Result<originalFanState> loadFanState(const SystemRoot& sys,
                                                    const std::string& statePath);
// The saved power and fan state as a capture last read them, so that the cycle reads and decodes
// neither file again while it stays the version read (see FileStamp). A fresh one reads both.
// Not locked itself: the Manager keeps it under `mu`.
class SavedStateCache {
 public:
  // validateSavedHardwareIfAvailable, not run again while the power state file stays the
  // version that passed (the processor does not change under a running system); a missing file
  // passes without a read.
  [[nodiscard]] Error checkSavedHardware(const SystemRoot& sys, const std::string& statePath);
  // loadFanState, not read again while the fan state file stays the version read.
  [[nodiscard]] Result<originalFanState> loadFanState(const SystemRoot& sys,
                                                      const std::string& statePath);
  // The fan state file is about to be written.
  void forgetFanState();

 private:
  FileStamp power_;  // only a version that passed the check
  FileStamp fan_;
  originalFanState fanState_;
};

// Records each channel's duty and mode the first time the system is about to write it, in one
// save; an entry once written is never changed. Returns every entry now saved.
[[nodiscard]] Result<originalFanState> captureOriginalFans(const SystemRoot& sys,
                                                           const std::string& statePath,
                                                           std::span<const FanDevice* const> fans);
[[nodiscard]] Result<originalFanState> captureOriginalFans(const SystemRoot& sys,
                                                           const std::string& statePath,
                                                           std::span<const FanDevice* const> fans,
                                                           SavedStateCache& saved);
[[nodiscard]] Error captureOriginalFan(const SystemRoot& sys, const std::string& statePath,
                                       const FanDevice& fan);
// Manual mode, the saved duty, then the saved mode, each read back.
[[nodiscard]] Error restoreFan(const SystemRoot& sys, const originalFan& saved,
                               const FanDevice& fan);
// Every captured fan back to its original duty and mode; one failure does not stop the others.
// Each fan given back, or gone, leaves `controlled`.
[[nodiscard]] Error restoreFans(const SystemRoot& sys, const std::string& statePath,
                                FanIDs* controlled = nullptr);
// Every captured fan, and no other, to full speed; each one present joins `controlled`.
[[nodiscard]] Error failSafeCapturedFans(const SystemRoot& sys, const std::string& statePath,
                                         FanIDs* controlled = nullptr);

// ---- The control pass ----

[[nodiscard]] int percentToPWM(int percent);
[[nodiscard]] int pwmToPercent(int64_t pwm);
// The curve's duty at `tempC`, at least `minPWMPercent`; 100 at or above the emergency
// temperature. `curve` has at least one point.
[[nodiscard]] int interpolatePWMPercent(std::span<const FanPoint> curve, int64_t minPWMPercent,
                                        double tempC, double emergencyTempC);
// The hottest processor sensor.
[[nodiscard]] Result<double> controlTemperature(const SystemRoot& sys);
// The hottest of readings already taken.
[[nodiscard]] Result<double> controlTemperature(std::span<const Temperature> temps);
// The hottest drive in the named slots of `kind` that reports a temperature.
[[nodiscard]] std::optional<double> maximumStorageTemperature(std::span<const StorageSlot> slots,
                                                              std::string_view kind,
                                                              std::span<const std::string> slotIDs);

// The last temperature a drive reported while awake, kept for it while it sleeps.
struct awakeReading {
  std::string Device;
  std::string Serial;
  double TemperatureC = 0;
};
// By slot ID.
using AwakeReadings = std::map<std::string, awakeReading, std::less<>>;

// Keeps the reading of every awake drive that reports a temperature.
void rememberAwakeTemperatures(const StorageStatus& storage, AwakeReadings& readings);

// A drive group's temperature as the pass and the status use it.
struct StorageGroupTemperature {
  // The hottest drive, a sleeping one counting with its last awake reading (it can only have
  // cooled since).
  std::optional<double> tempC;
  // The temperature is a sleeping drive's, or every drive present sleeps with no reading ever
  // seen: then the group runs at its curve's first point.
  bool fromSleeping = false;
  // No scan has completed yet: the drives are not yet known.
  bool pending = false;
};
[[nodiscard]] StorageGroupTemperature storageGroupTemperature(const StorageStatus& storage,
                                                              std::string_view kind,
                                                              std::span<const std::string> slotIDs,
                                                              const AwakeReadings& readings);
// Writes one channel's duty in manual mode and checks that the driver kept both.
[[nodiscard]] Error setFanPWM(const SystemRoot& sys, int percent, const FanDevice& fan);

// The outcome of the last fan pass, kept by the Manager under `mu`.
struct fanState {
  base::Time lastApply;
  std::string lastError;
  int lastTarget = 0;
  double lastTemp = 0;
  // The fans this system has written since it last gave them back.
  FanIDs controlled;
  AwakeReadings lastAwake;
};

// The pass's first step: every selected fan found among `fans` and captured before any write.
// Nothing is written to a fan.
[[nodiscard]] Result<originalFanState> captureSelectedFans(const SystemRoot& sys,
                                                           const std::string& statePath,
                                                           const FanConfig& fan,
                                                           std::span<const FanDevice> fans,
                                                           SavedStateCache& saved);
// The rest of the pass, once `captured` holds every selected fan: a fan no longer selected is
// given back, and each selected one gets its target from its groups' curves. On success `state`
// records the pass; on failure only its sets of controlled fans and awake readings change.
[[nodiscard]] Error writeFanPass(const SystemRoot& sys, const FanConfig& fan,
                                 std::span<const FanDevice> fans, const originalFanState& captured,
                                 const StorageStatus& storage, fanState& state);
// The same, with the processor's sensors found in `hwmon`, the listing `fans` came from.
[[nodiscard]] Error writeFanPass(const SystemRoot& sys, const FanConfig& fan,
                                 std::span<const FanDevice> fans, const originalFanState& captured,
                                 const StorageStatus& storage, fanState& state,
                                 const HwmonDirs& hwmon);
// Both steps: one control pass over the selected fans of a validated section, given the
// channels as just discovered.
[[nodiscard]] Error applyFanPass(const SystemRoot& sys, const std::string& statePath,
                                 const FanConfig& fan, std::span<const FanDevice> fans,
                                 const StorageStatus& storage, fanState& state);
[[nodiscard]] Error applyFanPass(const SystemRoot& sys, const std::string& statePath,
                                 const FanConfig& fan, std::span<const FanDevice> fans,
                                 const StorageStatus& storage, fanState& state,
                                 SavedStateCache& saved);

struct FanStatus {
  std::string ID;
  std::string Name;
  int Channel = 0;
  int64_t RPM = 0;
  int64_t PWM = 0;
  int PWMPercent = 0;
  int64_t Mode = 0;
  bool Selected = false;
  std::vector<std::string> ControlSources;  // "cpu", "hdd", "nvme"
};

struct FanControlStatus {
  bool Available = false;
  bool DriverDetected = false;
  bool Active = false;
  double TemperatureC = 0;
  double CPUTemperatureC = 0;
  double DiskTemperatureC = 0;
  double HDDTemperatureC = 0;
  double NVMeTemperatureC = 0;
  int TargetPWMPercent = 0;
  int CPUTargetPWMPercent = 0;
  int DiskTargetPWMPercent = 0;
  int HDDTargetPWMPercent = 0;
  int NVMeTargetPWMPercent = 0;
  std::string ControlSource;
  // "hdd", "nvme": groups whose drives all sleep, so their temperature is the last one read
  // while awake, or none (then the curve's first point).
  std::vector<std::string> SleepingSources;
  std::optional<std::vector<FanStatus>> Fans;  // null when no channel is discovered
  base::Time LastApply;
  std::string LastError;
};

// The groups whose target is the greatest, joined with "+" ("cpu+nvme"); empty when all are 0.
[[nodiscard]] std::string fanControlSource(int cpu, int hdd, int nvme);
// The "fan_control" member of the status for `fan` (all zero when the configuration could not
// be read); problems go into its LastError.
[[nodiscard]] FanControlStatus fanStatus(const SystemRoot& sys, const FanConfig& fan,
                                         const StorageStatus& storage, const fanState& state);
// What the fan status is built from, read once for the whole status document.
struct FanReadings {
  bool driverDetected = false;
  std::vector<FanDevice> fans;
  std::span<const Temperature> temps;
};
[[nodiscard]] FanControlStatus fanStatus(const FanReadings& readings, const FanConfig& fan,
                                         const StorageStatus& storage, const fanState& state);

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<originalFan>) {
  using base::json::field;
  return std::tuple{field("id", &originalFan::ID), field("pwm", &originalFan::PWM),
                    field("mode", &originalFan::Mode)};
}

inline constexpr auto jsonFields(base::json::Tag<originalFanState>) {
  using base::json::field;
  return std::tuple{field("version", &originalFanState::Version),
                    field("captured_at", &originalFanState::CapturedAt),
                    field("fans", &originalFanState::Fans)};
}

inline constexpr auto jsonFields(base::json::Tag<FanStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("id", &FanStatus::ID),
                    field("name", &FanStatus::Name),
                    field("channel", &FanStatus::Channel),
                    field("rpm", &FanStatus::RPM),
                    field("pwm", &FanStatus::PWM),
                    field("pwm_percent", &FanStatus::PWMPercent),
                    field("mode", &FanStatus::Mode),
                    field("selected", &FanStatus::Selected),
                    field("control_sources", &FanStatus::ControlSources, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<FanControlStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  using S = FanControlStatus;
  return std::tuple{field("available", &S::Available),
                    field("driver_detected", &S::DriverDetected),
                    field("active", &S::Active),
                    field("temperature_c", &S::TemperatureC, omitEmpty),
                    field("cpu_temperature_c", &S::CPUTemperatureC, omitEmpty),
                    field("disk_temperature_c", &S::DiskTemperatureC, omitEmpty),
                    field("hdd_temperature_c", &S::HDDTemperatureC, omitEmpty),
                    field("nvme_temperature_c", &S::NVMeTemperatureC, omitEmpty),
                    field("target_pwm_percent", &S::TargetPWMPercent, omitEmpty),
                    field("cpu_target_pwm_percent", &S::CPUTargetPWMPercent, omitEmpty),
                    field("disk_target_pwm_percent", &S::DiskTargetPWMPercent, omitEmpty),
                    field("hdd_target_pwm_percent", &S::HDDTargetPWMPercent, omitEmpty),
                    field("nvme_target_pwm_percent", &S::NVMeTargetPWMPercent, omitEmpty),
                    field("control_source", &S::ControlSource, omitEmpty),
                    field("sleeping_sources", &S::SleepingSources, omitEmpty),
                    field("fans", &S::Fans),
                    field("last_apply", &S::LastApply),
                    field("last_error", &S::LastError, omitEmpty)};
}

}  // namespace zel::appliance
