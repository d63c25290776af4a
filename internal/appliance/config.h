// The configuration document: its records and JSON layout, defaults, normalisation, the cache
// of the decoded file, and the checks of its global section.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/appliance/file_stamp.h"
#include "internal/appliance/power.h"
#include "internal/appliance/system.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace zel::appliance {

struct FanPoint {
  double TempC = 0;
  int64_t PWMPercent = 0;
};

// An optional list's items; none when it is absent.
template <class T>
[[nodiscard]] std::span<const T> items(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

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

// The most a stored configuration may take, encoded: every status answer carries it, and a
// saved document must fit what the API reads when it comes back as a whole.
inline constexpr size_t configMaxEncodedBytes = size_t{3} * 1024 * 1024;

FanConfig DefaultFanConfig();
std::vector<FanPoint> defaultStorageFanCurve(int64_t minPWMPercent);
GPIOConfig DefaultGPIOConfig();
Config DefaultConfig(const Profile& profile);

// Entries without surrounding white space, empty and repeated ones dropped, first-seen order.
std::vector<std::string> uniqueNonEmpty(const std::optional<std::vector<std::string>>& list);
// Both return whether anything changed.
bool normalizeFanSelections(FanConfig& fan);
bool normalizeConfig(Config& cfg);

// The document as stored in `text`, strictly decoded and normalised; the flag says whether
// normalising changed it. Errors are "decode config: ...".
[[nodiscard]] Result<std::pair<Config, bool>> decodeConfig(std::string_view text);
// Reads `path` (a host path) and decodes it; a read error is "read config: ...".
[[nodiscard]] Result<std::pair<Config, bool>> readConfigFile(const SystemRoot& sys,
                                                             const std::string& path);

// A decoded document and whether normalising changed it.
struct DecodedConfig {
  Config config;
  bool changed = false;
};

// The configuration file as last decoded, so that the loops and the status decode it only when
// it changed. Not locked itself: the Manager keeps it under `mu`.
//
// A load first stats the file. The document is reused while the file is the version decoded
// (see FileStamp); a version too recent to be told apart by its times is read by each load,
// and decoded only when the text differs from the one decoded.
class ConfigFileCache {
 public:
  static constexpr std::chrono::seconds kSettleTime = FileStamp::kSettleTime;

  // The document at `path` (a host path); a read error is "read config: ...", a decode error
  // "decode config: ...", as readConfigFile gives them.
  [[nodiscard]] Result<std::shared_ptr<const DecodedConfig>> load(const SystemRoot& sys,
                                                                  const std::string& path);
  // Drops the document: the next load reads the file whatever its identity says.
  void forget();

  // The processor's profile once detected; the processor does not change under the daemon.
  std::optional<Profile> profile;

 private:
  std::shared_ptr<const DecodedConfig> decoded_;
  std::string text_;  // what decoded_ was decoded from
  FileStamp stamp_;   // the file as stat saw it before the text was read
};

// The global checks for the processor and power zones found below the root.
[[nodiscard]] Error validateGlobal(const SystemRoot& sys, const Config& cfg);
// The global checks against the processor's profile and the zones discovery found (or its
// failure), in order; the first failure is returned.
[[nodiscard]] Error validateGlobal(const Config& cfg, const Profile& profile,
                                   const Result<std::vector<Package>>& packages);

// ---- JSON layout ----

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
  using base::json::omitEmpty;
  return std::tuple{field("id", &GPIOScript::ID), field("name", &GPIOScript::Name),
                    // Never empty in a stored document; left out of the status for viewers.
                    field("body", &GPIOScript::Body, omitEmpty)};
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

}  // namespace zel::appliance
