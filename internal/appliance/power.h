// Processor power limits: the supported CPU profiles, the RAPL package zones, and the original
// limits captured before the first change with the apply and restore built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/system.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// ---- CPU profiles ----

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
  std::optional<double> PowerW;  // measured draw; nullopt until two readings of the counter
};

[[nodiscard]] PackageStatus packageStatus(const Package& pkg);

// The RAPL package zones below the system root, sorted by name, each once however many links
// lead to it; "no Intel RAPL package power zone was found" when there is none.
[[nodiscard]] Result<std::vector<Package>> DiscoverPackages(const SystemRoot& sys);
// Writes PL1/PL2 (microwatts) to one zone in the order that never puts PL2 below PL1.
[[nodiscard]] Error applyPackage(const SystemRoot& sys, const Package& pkg, int64_t longUW,
                                 int64_t shortUW);

// ---- Package power ----

// What the package zones draw, from their RAPL energy counters (energy_uj, wrapping at
// max_energy_range_uj). A zone's figure is the mean over the window since its previous reading;
// a reading sooner than kPowerWindow after it keeps the last figure, so that two status builds
// close together never give a noisy value. Safe to share between threads.
class PackagePowerMeter {
 public:
  static constexpr std::chrono::seconds kPowerWindow{1};

  // The draw of the zone at `zonePath` in watts; nullopt until two readings are far enough
  // apart, and whenever the counter is missing or unreadable.
  [[nodiscard]] std::optional<double> watts(const SystemRoot& sys, const std::string& zonePath);
  // The sum over every package zone (discovered once, again after a minute when none was
  // found); nullopt when no zone has a figure.
  [[nodiscard]] std::optional<double> totalWatts(const SystemRoot& sys);

 private:
  struct Reading {
    int64_t energyUJ = 0;
    base::Clock::Instant at;
    std::optional<double> watts;
  };
  std::mutex mu_;
  std::map<std::string, Reading, std::less<>> zones_;
  std::vector<std::string> packagePaths_;
  std::optional<base::Clock::Instant> discoveredAt_;
};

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

// The original power state lives in `statePath` (a host path, not below the root). These are
// the steps of the apply and restore sequences; the Manager runs them under `mu`.

[[nodiscard]] Result<OriginalState> loadOriginalState(const SystemRoot& sys,
                                                      const std::string& statePath);
// The saved CPU model against the running one.
[[nodiscard]] Error validateOriginalStateCPU(const SystemRoot& sys, const OriginalState& state);
// No state yet is fine; state that cannot be read or belongs to another CPU is not.
[[nodiscard]] Error validateSavedHardwareIfAvailable(const SystemRoot& sys,
                                                     const std::string& statePath);
// Saves the limits in force before the first change; an existing state is only checked.
[[nodiscard]] Error captureOriginalPower(const SystemRoot& sys, const std::string& statePath,
                                         const std::vector<Package>& packages);
// Captures, then writes PL1/PL2 to every package, putting every package back on a failure.
[[nodiscard]] Error applyPowerLimits(const SystemRoot& sys, const std::string& statePath,
                                     int64_t pl1W, int64_t pl2W);
// Writes the captured limits back; nothing captured is nothing to do.
[[nodiscard]] Error restorePowerLimits(const SystemRoot& sys, const std::string& statePath);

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
                    field("has_pl2", &PackageStatus::HasPL2),
                    field("power_w", &PackageStatus::PowerW, omitEmpty)};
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
