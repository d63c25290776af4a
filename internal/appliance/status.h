// The status document clients read: one consistent picture of the whole system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/fan.h"
#include "internal/appliance/gpio.h"
#include "internal/appliance/identity.h"
#include "internal/appliance/power.h"
#include "internal/appliance/storage.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// A list that documents write as null when it has nothing in it.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> nullWhenEmpty(std::vector<T> list) {
  if (list.empty()) {
    return std::nullopt;
  }
  return list;
}

// ---- The status document ----

struct Status {
  std::string Version;
  std::string DeviceName;
  std::string OSName;
  std::string OSVersion;
  std::string CPUModel;
  appliance::Profile Profile;
  bool Supported = false;
  appliance::Config Config;
  int64_t EffectiveMaxPL1W = 0;
  int64_t EffectiveMaxPL2W = 0;
  std::optional<std::vector<PackageStatus>> Packages;
  std::optional<std::vector<Temperature>> Temperatures;
  CPUTemperatureStatus CPUTemperature;
  std::optional<std::vector<std::string>> GPURuntime;
  FanControlStatus FanControl;
  appliance::StorageStatus Storage;
  GPIOStatus GPIO;
  base::Time LastApply;
  std::string LastError;
};

// The status as anyone signed in may read it: the administrators' script bodies (where owners
// keep tokens and passwords) are emptied, ids and names kept, and the drives' serials dropped.
void hideAdministratorDetails(Status& status);

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<Status>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("version", &Status::Version),
                    field("device_name", &Status::DeviceName, omitEmpty),
                    field("os_name", &Status::OSName, omitEmpty),
                    field("os_version", &Status::OSVersion, omitEmpty),
                    field("cpu_model", &Status::CPUModel),
                    field("profile", &Status::Profile),
                    field("supported", &Status::Supported),
                    field("config", &Status::Config),
                    field("effective_max_pl1_w", &Status::EffectiveMaxPL1W),
                    field("effective_max_pl2_w", &Status::EffectiveMaxPL2W),
                    field("packages", &Status::Packages),
                    field("temperatures", &Status::Temperatures),
                    field("cpu_temperature", &Status::CPUTemperature),
                    field("gpu_runtime", &Status::GPURuntime),
                    field("fan_control", &Status::FanControl),
                    field("storage", &Status::Storage),
                    field("gpio", &Status::GPIO),
                    field("last_apply", &Status::LastApply),
                    field("last_error", &Status::LastError, omitEmpty)};
}

}  // namespace zel::appliance
