// The status document clients read, its members, and the read-only facts it gathers about the
// machine: processor temperatures, graphics runtime power and device identity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/appliance/manager.h"
#include "internal/appliance/storage.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// ---- Temperatures and identity ----

struct Temperature {
  std::string Label;
  double Celsius = 0;
};

struct CPUTemperatureStatus {
  bool Available = false;
  double DisplayC = 0;
  std::string DisplaySource;  // "core_max_rr" or "package_fallback"
  double CoreMaxC = 0;
  double PackageMaxC = 0;
  int CoreSensors = 0;
  int PackageSensors = 0;
};

struct DeviceIdentity {
  std::string DeviceName;
  std::string OSName;
  std::string OSVersion;
};

// NAME (else PRETTY_NAME) and VERSION_ID (else VERSION) of an os-release text into `id`.
void readOSRelease(std::string_view text, DeviceIdentity& id);
// The login banner's first "OS version:" line, when it names Quorvel, into `id`.
void readIssue(std::string_view text, DeviceIdentity& id);

// These read files only (through m.files, below m.Root), keep no state and never fail: what
// cannot be read is left out.

// The coretemp sensors, sorted by label; empty when there is none.
[[nodiscard]] std::vector<Temperature> temperatures(const Manager& m);
// The one value to show: the hottest core, else the hottest package sensor.
[[nodiscard]] CPUTemperatureStatus summarizeCPUTemperatures(std::span<const Temperature> temps);
// "card0: suspended" per DRM card, sorted; empty when there is none.
[[nodiscard]] std::vector<std::string> gpuRuntime(const Manager& m);
// Host name and operating system, each possibly empty.
[[nodiscard]] DeviceIdentity deviceSystemInfo(const Manager& m);

// A list that documents write as null when it has nothing in it.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> nullWhenEmpty(std::vector<T> list) {
  if (list.empty()) {
    return std::nullopt;
  }
  return list;
}

// ---- Fan control and buttons, as clients see them ----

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
  std::optional<std::vector<FanStatus>> Fans;  // null when no channel is discovered
  base::Time LastApply;
  std::string LastError;
};

struct GPIOButtonStatus {
  std::string ID;
  std::string Name;
  std::string Port;  // "0xA04"
  unsigned Bit = 0;
  bool Pressed = false;
  int64_t HeldMS = 0;
  std::string LastAction;
};

struct GPIOStatus {
  bool Available = false;
  bool Enabled = false;
  std::optional<std::vector<GPIOButtonStatus>> Buttons;
  std::string LastEvent;
  std::string LastError;
};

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

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<Temperature>) {
  using base::json::field;
  return std::tuple{field("label", &Temperature::Label), field("celsius", &Temperature::Celsius)};
}

inline constexpr auto jsonFields(base::json::Tag<CPUTemperatureStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  using S = CPUTemperatureStatus;
  return std::tuple{field("available", &S::Available),
                    field("display_c", &S::DisplayC, omitEmpty),
                    field("display_source", &S::DisplaySource, omitEmpty),
                    field("core_max_c", &S::CoreMaxC, omitEmpty),
                    field("package_max_c", &S::PackageMaxC, omitEmpty),
                    field("core_sensors", &S::CoreSensors),
                    field("package_sensors", &S::PackageSensors)};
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
                    field("fans", &S::Fans),
                    field("last_apply", &S::LastApply),
                    field("last_error", &S::LastError, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOButtonStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  using S = GPIOButtonStatus;
  return std::tuple{field("id", &S::ID),
                    field("name", &S::Name),
                    field("port", &S::Port),
                    field("bit", &S::Bit),
                    field("pressed", &S::Pressed),
                    field("held_ms", &S::HeldMS, omitEmpty),
                    field("last_action", &S::LastAction, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("available", &GPIOStatus::Available),
                    field("enabled", &GPIOStatus::Enabled), field("buttons", &GPIOStatus::Buttons),
                    field("last_event", &GPIOStatus::LastEvent, omitEmpty),
                    field("last_error", &GPIOStatus::LastError, omitEmpty)};
}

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
