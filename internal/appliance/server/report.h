// The diagnostic report: what the status document shows about the machine, five summary checks,
// and nothing that should not leave it (local paths, credential-looking values, drive serial
// numbers, button scripts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/fan.h"
#include "internal/appliance/gpio.h"
#include "internal/appliance/identity.h"
#include "internal/appliance/power.h"
#include "internal/appliance/storage.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

struct debugHost {
  std::string Name;
  std::string OS;
  std::string OSVersion;
};

struct debugCPU {
  std::string Model;
  appliance::Profile Profile;
  double Temperature = 0;
  CPUTemperatureStatus TemperatureStatus;
  std::optional<std::vector<appliance::Temperature>> Sensors;
  std::optional<std::vector<std::string>> GPURuntime;
  bool Available = false;
};

struct debugPower {
  bool Supported = false;
  int64_t EffectiveMaxPL1W = 0;
  int64_t EffectiveMaxPL2W = 0;
  std::optional<std::vector<PackageStatus>> Packages;
};

struct debugFan {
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
  std::optional<std::vector<FanStatus>> Fans;
  std::string LastError;
};

// A storage slot without its serial number and utilisation.
struct debugSlot {
  std::string ID;
  std::string Kind;
  int Slot = 0;
  std::string State;
  std::string BusPath;
  std::string Activity;
  std::string Device;  // the kernel name only, never the path
  std::string Model;
  int64_t Size = 0;
  std::string Purpose;
  std::string Health;
  double TemperatureC = 0;
  std::string Warning;
  std::string SMARTError;
};

struct debugStorage {
  base::Time UpdatedAt;
  std::optional<std::vector<debugSlot>> Slots;
  std::string LastError;
};

struct debugGPIOButton {
  std::string ID;
  std::string Name;
  std::string Port;
  unsigned Bit = 0;
  bool Pressed = false;
  int64_t HeldMS = 0;
};

struct debugGPIO {
  bool Available = false;
  bool Enabled = false;
  std::optional<std::vector<debugGPIOButton>> Buttons;
  std::string LastError;
};

struct debugCheck {
  std::string Name;
  std::string Status;  // "ok", "warn" or "error"
};

struct debugReport {
  int ReportVersion = 1;
  base::Time CapturedAt;
  std::string PluginVersion;
  debugHost Host;
  debugCPU CPU;
  debugPower Power;
  debugFan Fan;
  debugStorage Storage;
  debugGPIO GPIO;
  std::vector<debugCheck> Checks;
  std::string LastError;
};

// ---- Sanitising messages ----

// The local paths a message may name; each is shown as a placeholder instead.
struct debugPaths {
  std::string ConfigPath;
  std::string StatePath;
  std::string Root;  // the system root, as configured
};

// The longest message a report carries, in Unicode code points.
inline constexpr size_t kDebugMessageLimit = 512;

// "<config-path>", "<state-path>" and, for a root other than "/", "<manager-root>" in place of
// every occurrence of those paths, in that order.
[[nodiscard]] std::string replaceDebugPaths(const debugPaths& paths, std::string text);
// The value after "password=", "access_token: ", "\"api_key\": " and the like shown as
// "<redacted>"; the key, its separator and a quoted value's quotes stay as written, a "Bearer" or
// "Basic" scheme word goes with the credential. Linear in the length of the text, whatever it
// holds.
[[nodiscard]] std::string redactCredentials(std::string text);
// At most the first `limit` code points of well-formed UTF-8 text.
[[nodiscard]] std::string_view firstCodePoints(std::string_view text, size_t limit);
// One line of at most kDebugMessageLimit code points without local paths or credentials; bytes
// that are not UTF-8 become U+FFFD, as the JSON writer would show them anyway.
[[nodiscard]] std::string debugError(const debugPaths& paths, std::string_view text);

// The kernel name of a device node ("/dev/nvme0n1" gives "nvme0n1"); "" for "".
[[nodiscard]] std::string debugDeviceName(std::string_view device);

// ---- The checks: "ok", "warn" or "error" ----

[[nodiscard]] std::string_view debugCPUCheck(const CPUTemperatureStatus& cpu);
[[nodiscard]] std::string_view debugRAPLCheck(
    const std::optional<std::vector<PackageStatus>>& packages);
[[nodiscard]] std::string_view debugFanCheck(const FanControlStatus& fan);
// Looks at the slots' raw warnings and SMART errors, before any sanitising.
[[nodiscard]] std::string_view debugStorageCheck(const StorageStatus& storage);
[[nodiscard]] std::string_view debugGPIOCheck(const GPIOStatus& gpio);

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<debugHost>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("name", &debugHost::Name, omitEmpty),
                    field("os", &debugHost::OS, omitEmpty),
                    field("os_version", &debugHost::OSVersion, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<debugCPU>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("model", &debugCPU::Model, omitEmpty),
                    field("profile", &debugCPU::Profile),
                    field("temperature_c", &debugCPU::Temperature, omitEmpty),
                    field("temperature_status", &debugCPU::TemperatureStatus),
                    field("sensors", &debugCPU::Sensors),
                    field("gpu_runtime", &debugCPU::GPURuntime),
                    field("available", &debugCPU::Available)};
}

inline constexpr auto jsonFields(base::json::Tag<debugPower>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("supported", &debugPower::Supported),
                    field("effective_max_pl1_w", &debugPower::EffectiveMaxPL1W, omitEmpty),
                    field("effective_max_pl2_w", &debugPower::EffectiveMaxPL2W, omitEmpty),
                    field("packages", &debugPower::Packages)};
}

inline constexpr auto jsonFields(base::json::Tag<debugFan>) {
  using base::json::field;
  using base::json::omitEmpty;
  using F = debugFan;
  return std::tuple{field("available", &F::Available),
                    field("driver_detected", &F::DriverDetected),
                    field("active", &F::Active),
                    field("temperature_c", &F::TemperatureC, omitEmpty),
                    field("cpu_temperature_c", &F::CPUTemperatureC, omitEmpty),
                    field("disk_temperature_c", &F::DiskTemperatureC, omitEmpty),
                    field("hdd_temperature_c", &F::HDDTemperatureC, omitEmpty),
                    field("nvme_temperature_c", &F::NVMeTemperatureC, omitEmpty),
                    field("target_pwm_percent", &F::TargetPWMPercent, omitEmpty),
                    field("cpu_target_pwm_percent", &F::CPUTargetPWMPercent, omitEmpty),
                    field("disk_target_pwm_percent", &F::DiskTargetPWMPercent, omitEmpty),
                    field("hdd_target_pwm_percent", &F::HDDTargetPWMPercent, omitEmpty),
                    field("nvme_target_pwm_percent", &F::NVMeTargetPWMPercent, omitEmpty),
                    field("control_source", &F::ControlSource, omitEmpty),
                    field("fans", &F::Fans),
                    field("last_error", &F::LastError, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<debugSlot>) {
  using base::json::field;
  using S = debugSlot;
  return std::tuple{field("id", &S::ID),
                    field("kind", &S::Kind),
                    field("slot", &S::Slot),
                    field("state", &S::State),
                    field("bus_path", &S::BusPath),
                    field("activity", &S::Activity),
                    field("device", &S::Device),
                    field("model", &S::Model),
                    field("size", &S::Size),
                    field("purpose", &S::Purpose),
                    field("health", &S::Health),
                    field("temperature_c", &S::TemperatureC),
                    field("warning", &S::Warning),
                    field("smart_error", &S::SMARTError)};
}

inline constexpr auto jsonFields(base::json::Tag<debugStorage>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("updated_at", &debugStorage::UpdatedAt),
                    field("slots", &debugStorage::Slots),
                    field("last_error", &debugStorage::LastError, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<debugGPIOButton>) {
  using base::json::field;
  using base::json::omitEmpty;
  using B = debugGPIOButton;
  return std::tuple{field("id", &B::ID),           field("name", &B::Name),
                    field("port", &B::Port),       field("bit", &B::Bit),
                    field("pressed", &B::Pressed), field("held_ms", &B::HeldMS, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<debugGPIO>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("available", &debugGPIO::Available),
                    field("enabled", &debugGPIO::Enabled), field("buttons", &debugGPIO::Buttons),
                    field("last_error", &debugGPIO::LastError, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<debugCheck>) {
  using base::json::field;
  return std::tuple{field("name", &debugCheck::Name), field("status", &debugCheck::Status)};
}

inline constexpr auto jsonFields(base::json::Tag<debugReport>) {
  using base::json::field;
  using base::json::omitEmpty;
  using R = debugReport;
  return std::tuple{field("report_version", &R::ReportVersion),
                    field("captured_at", &R::CapturedAt),
                    field("plugin_version", &R::PluginVersion, omitEmpty),
                    field("host", &R::Host),
                    field("cpu", &R::CPU),
                    field("power", &R::Power),
                    field("fan", &R::Fan),
                    field("storage", &R::Storage),
                    field("gpio", &R::GPIO),
                    field("checks", &R::Checks),
                    field("last_error", &R::LastError, omitEmpty)};
}

}  // namespace zel::appliance
