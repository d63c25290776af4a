// What the machine says about itself: the processor model, its temperatures, the graphics
// runtime power state, host name and operating system.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/system.h"
#include "internal/base/json.h"

namespace zel::appliance {

// The first non-empty "model name" of a /proc/cpuinfo text.
[[nodiscard]] Result<std::string> cpuModelFromCPUInfo(std::string_view cpuinfo);
// The processor model of /proc/cpuinfo below the root.
[[nodiscard]] Result<std::string> CPUModel(const SystemRoot& sys);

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

// These read files only (below the system root) and never fail: what cannot be read is left
// out. What they keep is the system root's facts (SystemRoot::facts).

// The label of a core's coretemp sensor begins so.
inline constexpr std::string_view kCoreLabelPrefix = "Core ";

// A coretemp sensor's input file and its label.
struct TemperatureInput {
  std::string Path;
  std::string Label;
  // The device directory it was found in and its name there, for reading it through the held
  // directory right after the listing.
  std::shared_ptr<const HwmonDir> Dir;
  std::string Name;
};
// The coretemp sensors' inputs, whether they read or not, sorted by label.
[[nodiscard]] std::vector<TemperatureInput> temperatureInputs(const SystemRoot& sys);
[[nodiscard]] std::vector<TemperatureInput> temperatureInputs(const SystemRoot& sys,
                                                              const HwmonDirs& dirs);
// The inputs that read, in the same order, each by its path (for inputs kept between listings).
[[nodiscard]] std::vector<Temperature> readTemperatures(const SystemRoot& sys,
                                                        std::span<const TemperatureInput> inputs);
// The coretemp sensors, sorted by label; empty when there is none.
[[nodiscard]] std::vector<Temperature> temperatures(const SystemRoot& sys);
// The same over directories just listed.
[[nodiscard]] std::vector<Temperature> temperatures(const SystemRoot& sys, const HwmonDirs& dirs);
// The one value to show: the hottest core, else the hottest package sensor.
[[nodiscard]] CPUTemperatureStatus summarizeCPUTemperatures(std::span<const Temperature> temps);
// "card0: suspended" per DRM card, sorted; empty when there is none.
[[nodiscard]] std::vector<std::string> gpuRuntime(const SystemRoot& sys);
// Host name and operating system, each possibly empty.
[[nodiscard]] DeviceIdentity deviceSystemInfo(const SystemRoot& sys);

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

}  // namespace zel::appliance
