// Fan control: the fans as clients see them and the bookkeeping of the control cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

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

// The outcome of the last fan pass, kept by the Manager under `mu`.
struct fanState {
  base::Time lastApply;
  std::string lastError;
  int lastTarget = 0;
  double lastTemp = 0;
};

// ---- JSON layouts ----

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

}  // namespace zel::appliance
