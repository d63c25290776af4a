// The Manager: the one central object every command and daemon task works through, with the
// CPU profile table and the power-limit zones.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/gpio.h"
#include "internal/appliance/storage.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

using base::Error;
using base::Result;

inline constexpr int64_t kMicrowattsPerWatt = 1'000'000;

// ---- CPU profiles ----

struct PowerPreset {
  int64_t PL1W = 0;
  int64_t PL2W = 0;
};

// One supported processor with its power-limit bounds, in watts.
struct Profile {
  std::string ID;
  std::string Display;
  int64_t DefaultPL1 = 0;
  int64_t DefaultPL2 = 0;
  int64_t MinPL1 = 0;
  int64_t MaxPL1 = 0;
  int64_t MaxPL2 = 0;
  std::optional<std::map<std::string, PowerPreset>> PowerPresets;  // absent in an empty profile
};

// The supported processors: "n305", "n100", "n150", in that order.
const std::vector<Profile>& profileTable();

// Collapses white space runs to one space and lower-cases, for comparing CPU models.
std::string normalizeCPUModel(std::string_view model);

// The first non-empty "model name" of a /proc/cpuinfo text.
Result<std::string> cpuModelFromCPUInfo(std::string_view cpuinfo);

// The profile of the processor named `model`, or "unsupported CPU ...".
Result<Profile> DetectProfile(std::string_view model);

// ---- Power-limit zones ----

struct Constraint {
  int Index = 0;
  std::string Name;
  std::string PowerPath;
  std::string MaxPath;
  int64_t CurrentUW = 0;
  int64_t MaxUW = 0;  // 0 when the hardware maximum is unknown
};

// One RAPL package zone.
struct Package {
  std::string Path;  // as matched below the system root, not resolved through links
  std::string Name;
  std::optional<Constraint> Long;   // PL1
  std::optional<Constraint> Short;  // PL2
};

// What clients see of one package, in whole watts.
struct PackageStatus {
  std::string Name;
  int64_t PL1W = 0;
  int64_t PL1MaxW = 0;
  int64_t PL2W = 0;
  int64_t PL2MaxW = 0;
  bool HasPL1 = false;
  bool HasPL2 = false;
};

PackageStatus packageStatus(const Package& pkg);

// ---- The configuration document ----

struct FanPoint {
  double TempC = 0;
  int64_t PWMPercent = 0;
};

// Lists are optional where an absent list (written null) differs from an empty one ([]).
struct FanConfig {
  bool Enabled = false;
  std::string DeviceID;  // single fan of earlier versions; only read by normalisation
  std::optional<std::vector<std::string>> CPUFanIDs;
  std::optional<std::vector<std::string>> HDDFanIDs;
  std::optional<std::vector<std::string>> NVMeFanIDs;
  int64_t MinPWMPercent = 0;
  double EmergencyTempC = 0;
  int64_t PollSeconds = 0;
  std::optional<std::vector<FanPoint>> Curve;
  std::optional<std::vector<FanPoint>> DiskCurve;  // earlier versions; removed by normalisation
  std::optional<std::vector<FanPoint>> HDDCurve;
  std::optional<std::vector<FanPoint>> NVMeCurve;
  std::optional<std::vector<std::string>> HDDSlotIDs;
  std::optional<std::vector<std::string>> NVMeSlotIDs;
};

struct GPIOScript {
  std::string ID;
  std::string Name;
  std::string Body;
};

struct GPIOActions {
  std::string Short;
  std::string Hold3S;
  std::string Hold9S;
  std::string Hold15S;
};

struct GPIOButtonConfig {
  std::string ID;
  GPIOActions Actions;
};

struct GPIOConfig {
  int64_t Version = 0;  // 0: the section is not there yet
  bool Enabled = false;
  std::optional<std::vector<GPIOScript>> Scripts;
  std::optional<std::vector<GPIOButtonConfig>> Buttons;
};

struct Config {
  bool Enabled = false;
  int64_t PL1W = 0;
  int64_t PL2W = 0;
  int64_t ReapplySeconds = 0;
  FanConfig Fan;
  GPIOConfig GPIO;
};

// The body of a global-settings update.
struct GlobalConfig {
  bool Enabled = false;
  int64_t PL1W = 0;
  int64_t PL2W = 0;
  int64_t ReapplySeconds = 0;
};

FanConfig DefaultFanConfig();
std::vector<FanPoint> defaultStorageFanCurve(int64_t minPWMPercent);
GPIOConfig DefaultGPIOConfig();
Config DefaultConfig(const Profile& profile);

// Entries without surrounding white space, empty and repeated ones dropped, first-seen order.
std::vector<std::string> uniqueNonEmpty(const std::optional<std::vector<std::string>>& list);
// Both return whether anything changed.
bool normalizeFanSelections(FanConfig& fan);
bool normalizeConfig(Config& cfg);

// ---- The original power state ----

struct OriginalPackage {
  std::string Name;
  int64_t LongUW = 0;
  std::optional<int64_t> ShortUW;
};

struct OriginalState {
  int64_t Version = 0;
  std::string CPUModel;
  base::Time CapturedAt;
  std::vector<OriginalPackage> Packages;
};

// Saved state that belongs to another processor; errors that report it wrap this value.
extern const Error errCPUModelMismatch;

// ---- The Manager ----

struct Status;  // the status document, status.h

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string Root;        // alternate system root; empty or "/" is the real root
  std::string ConfigPath;  // not mapped below Root
  std::string StatePath;   // not mapped below Root; the fan state lives beside it
  std::string Version;
  // Hardware and system file access; tests substitute one that injects failures.
  const base::FileAccess* files = &base::osFiles();

  // `path` (absolute, e.g. "/proc/cpuinfo") below Root.
  std::string rooted(std::string_view path) const;
  // The paths below Root that match `pattern`, sorted.
  std::vector<std::string> rootedGlob(std::string_view pattern) const;

  Result<std::string> CPUModel() const;

  // Configuration. LoadOrCreateConfig creates or migrates the file; loadConfigLocked never writes.
  Result<Config> LoadOrCreateConfig();
  // The stored document as it is, without writing anything.
  Result<Config> LoadConfig();
  Result<Config> loadConfigLocked() const;
  Error validateGlobalLocked(const Config& cfg) const;

  // Operations that take `mu` for their whole run and record the outcome for the status.
  Error ApplyCurrent();
  Error Restore();
  Error DisableAndRestore();
  Error SaveAndApply(Config cfg);
  Error SaveGlobalConfig(const GlobalConfig& global);
  // Replace one section of the stored document; the fan one also acts on the fans at once.
  Error SaveFanConfig(const FanConfig& fan);
  Error SaveGPIOConfig(const GPIOConfig& gpio);

  // The status document clients read; building it never fails (problems go to "last_error").
  appliance::Status Status();
  // A copy of the cached storage status; the ten slots as "unknown" before the first scan.
  appliance::StorageStatus StorageStatus();

  // The outcome of the last apply, save or restore, as the status document reports it.
  struct Outcome {
    base::Time lastApply;
    std::string lastError;
  };
  Outcome lastOutcome();

  // The original power state and the power limits; `mu` held by the caller.
  Result<OriginalState> loadOriginalState() const;
  Error validateOriginalStateCPU(const OriginalState& state) const;
  Error validateSavedHardwareIfAvailable() const;
  Error captureOriginalLocked(const std::vector<Package>& packages) const;
  Error applyPowerLocked(const Config& cfg) const;
  Error restorePowerLocked() const;
  Result<std::vector<Package>> DiscoverPackages() const;
  // Writes PL1/PL2 (microwatts) to one zone in the order that never puts PL2 below PL1.
  Error applyPackage(const Package& pkg, int64_t longUW, int64_t shortUW) const;

 private:
  Error validateLocked(const Config& cfg) const;
  Error applyLocked(const Config& cfg);
  Error restoreLocked();
  // The fan and button sections' own steps, filled in by fan control and the buttons.
  Error validateFanLocked(const FanConfig& fan) const;
  Error validateGPIOLocked(const GPIOConfig& gpio) const;
  Error applyFanLocked(const FanConfig& fan);
  Error restoreFansLocked();
  void recordFailure(const Error& err);
  void recordSuccess(bool applied);

  // Serialises every apply, restore, save, fan pass and status build.
  std::mutex mu;
  base::Time lastApply;
  std::string lastError;
  base::Time fanLastApply;
  std::string fanLastError;
  int fanLastTarget = 0;
  double fanLastTemp = 0;

  // Lock order: mu before storageMu and gpioMu; storageScanMu before storageMu.
  std::shared_mutex storageMu;
  std::mutex storageScanMu;
  appliance::StorageStatus storageStatus;

  std::mutex gpioMu;
  gpioRuntimeState gpioRuntime;
};

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<PowerPreset>) {
  using base::json::field;
  return std::tuple{field("pl1_w", &PowerPreset::PL1W), field("pl2_w", &PowerPreset::PL2W)};
}

inline constexpr auto jsonFields(base::json::Tag<Profile>) {
  using base::json::field;
  return std::tuple{field("id", &Profile::ID),
                    field("display", &Profile::Display),
                    field("default_pl1_w", &Profile::DefaultPL1),
                    field("default_pl2_w", &Profile::DefaultPL2),
                    field("min_pl1_w", &Profile::MinPL1),
                    field("max_pl1_w", &Profile::MaxPL1),
                    field("max_pl2_w", &Profile::MaxPL2),
                    field("power_presets", &Profile::PowerPresets)};
}

inline constexpr auto jsonFields(base::json::Tag<Constraint>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("index", &Constraint::Index), field("name", &Constraint::Name),
                    field("current_uw", &Constraint::CurrentUW),
                    field("max_uw", &Constraint::MaxUW, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<Package>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("name", &Package::Name), field("long_term", &Package::Long, omitEmpty),
                    field("short_term", &Package::Short, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<PackageStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("name", &PackageStatus::Name),
                    field("pl1_w", &PackageStatus::PL1W, omitEmpty),
                    field("pl1_max_w", &PackageStatus::PL1MaxW, omitEmpty),
                    field("pl2_w", &PackageStatus::PL2W, omitEmpty),
                    field("pl2_max_w", &PackageStatus::PL2MaxW, omitEmpty),
                    field("has_pl1", &PackageStatus::HasPL1),
                    field("has_pl2", &PackageStatus::HasPL2)};
}

inline constexpr auto jsonFields(base::json::Tag<FanPoint>) {
  using base::json::field;
  return std::tuple{field("temp_c", &FanPoint::TempC), field("pwm_percent", &FanPoint::PWMPercent)};
}

inline constexpr auto jsonFields(base::json::Tag<FanConfig>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("enabled", &FanConfig::Enabled),
                    field("device_id", &FanConfig::DeviceID, omitEmpty),
                    field("cpu_fan_ids", &FanConfig::CPUFanIDs),
                    field("hdd_fan_ids", &FanConfig::HDDFanIDs),
                    field("nvme_fan_ids", &FanConfig::NVMeFanIDs),
                    field("min_pwm_percent", &FanConfig::MinPWMPercent),
                    field("emergency_temp_c", &FanConfig::EmergencyTempC),
                    field("poll_seconds", &FanConfig::PollSeconds),
                    field("curve", &FanConfig::Curve),
                    field("disk_curve", &FanConfig::DiskCurve, omitEmpty),
                    field("hdd_curve", &FanConfig::HDDCurve),
                    field("nvme_curve", &FanConfig::NVMeCurve),
                    field("hdd_slot_ids", &FanConfig::HDDSlotIDs),
                    field("nvme_slot_ids", &FanConfig::NVMeSlotIDs)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOScript>) {
  using base::json::field;
  return std::tuple{field("id", &GPIOScript::ID), field("name", &GPIOScript::Name),
                    field("body", &GPIOScript::Body)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOActions>) {
  using base::json::field;
  return std::tuple{field("short", &GPIOActions::Short), field("hold_3s", &GPIOActions::Hold3S),
                    field("hold_9s", &GPIOActions::Hold9S),
                    field("hold_15s", &GPIOActions::Hold15S)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOButtonConfig>) {
  using base::json::field;
  return std::tuple{field("id", &GPIOButtonConfig::ID),
                    field("actions", &GPIOButtonConfig::Actions)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOConfig>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("version", &GPIOConfig::Version), field("enabled", &GPIOConfig::Enabled),
                    field("scripts", &GPIOConfig::Scripts, omitEmpty),
                    field("buttons", &GPIOConfig::Buttons)};
}

inline constexpr auto jsonFields(base::json::Tag<Config>) {
  using base::json::field;
  return std::tuple{
      field("enabled", &Config::Enabled), field("pl1_w", &Config::PL1W),
      field("pl2_w", &Config::PL2W),      field("reapply_seconds", &Config::ReapplySeconds),
      field("fan", &Config::Fan),         field("gpio", &Config::GPIO)};
}

inline constexpr auto jsonFields(base::json::Tag<GlobalConfig>) {
  using base::json::field;
  return std::tuple{field("enabled", &GlobalConfig::Enabled), field("pl1_w", &GlobalConfig::PL1W),
                    field("pl2_w", &GlobalConfig::PL2W),
                    field("reapply_seconds", &GlobalConfig::ReapplySeconds)};
}

inline constexpr auto jsonFields(base::json::Tag<OriginalPackage>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("name", &OriginalPackage::Name),
                    field("long_uw", &OriginalPackage::LongUW),
                    field("short_uw", &OriginalPackage::ShortUW, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<OriginalState>) {
  using base::json::field;
  return std::tuple{field("version", &OriginalState::Version),
                    field("cpu_model", &OriginalState::CPUModel),
                    field("captured_at", &OriginalState::CapturedAt),
                    field("packages", &OriginalState::Packages)};
}

}  // namespace zel::appliance
