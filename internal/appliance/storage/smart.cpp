// SMART health: finding and running smartctl, reading its JSON report, and what a reading
// means for a slot.
#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <chrono>

#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

constexpr std::string_view kSmartctlMissing = "未找到 smartctl，仓位可显示但无法读取 SMART";
// A drive that does not answer within this time is given up for this scan.
constexpr std::chrono::milliseconds kSmartctlTimeout{6000};
// A smartctl stuck in the kernel on a dying disk cannot die; the scan must not wait for it.
constexpr std::chrono::milliseconds kSmartctlReapTimeout{1000};
// Real reports are tens of KiB; anything beyond this is not a report we can use.
constexpr size_t kSmartctlOutputCap = size_t{1} << 20;

constexpr std::string_view kHealthOK = "正常";
constexpr std::string_view kHealthAlert = "告警";
constexpr std::string_view kHealthUnread = "未读取";
constexpr std::string_view kWarningSeparator = "；";

// The parts of smartctl's report that are read; every other key is ignored.
struct smartStatusJSON {
  std::optional<bool> Passed;
};
struct smartTemperatureJSON {
  double Current = 0;
};
struct nvmeHealthJSON {
  int64_t CriticalWarning = 0;
  double Temperature = 0;
  int64_t PercentageUsed = 0;
};
struct smartctlMessageJSON {
  std::string String;
};
struct smartctlJSON {
  int64_t ExitStatus = 0;  // decoded so that a malformed one is noticed, but not used
  std::vector<smartctlMessageJSON> Messages;
};
struct smartReportJSON {
  smartStatusJSON SmartStatus;
  smartTemperatureJSON Temperature;
  nvmeHealthJSON NVMe;
  boost::json::value PowerMode;
  smartctlJSON Smartctl;
};
struct powerModeObjectJSON {
  std::string Name;
};

constexpr auto jsonFields(base::json::Tag<smartStatusJSON>) {
  return std::tuple{base::json::field("passed", &smartStatusJSON::Passed)};
}
constexpr auto jsonFields(base::json::Tag<smartTemperatureJSON>) {
  return std::tuple{base::json::field("current", &smartTemperatureJSON::Current)};
}
constexpr auto jsonFields(base::json::Tag<nvmeHealthJSON>) {
  using base::json::field;
  return std::tuple{field("critical_warning", &nvmeHealthJSON::CriticalWarning),
                    field("temperature", &nvmeHealthJSON::Temperature),
                    field("percentage_used", &nvmeHealthJSON::PercentageUsed)};
}
constexpr auto jsonFields(base::json::Tag<smartctlMessageJSON>) {
  return std::tuple{base::json::field("string", &smartctlMessageJSON::String)};
}
constexpr auto jsonFields(base::json::Tag<smartctlJSON>) {
  using base::json::field;
  return std::tuple{field("exit_status", &smartctlJSON::ExitStatus),
                    field("messages", &smartctlJSON::Messages)};
}
constexpr auto jsonFields(base::json::Tag<smartReportJSON>) {
  using base::json::field;
  using R = smartReportJSON;
  return std::tuple{field("smart_status", &R::SmartStatus), field("temperature", &R::Temperature),
                    field("nvme_smart_health_information_log", &R::NVMe),
                    field("power_mode", &R::PowerMode), field("smartctl", &R::Smartctl)};
}
constexpr auto jsonFields(base::json::Tag<powerModeObjectJSON>) {
  return std::tuple{base::json::field("name", &powerModeObjectJSON::Name)};
}

// When "power_mode" says nothing, smartctl's messages may still tell ("Device is in STANDBY
// mode").
std::string powerModeFromMessages(const std::vector<smartctlMessageJSON>& messages) {
  for (const smartctlMessageJSON& message : messages) {
    const std::string text = base::toLower(message.String);
    if (text.contains("standby")) {
      return "standby";
    }
    if (text.contains("sleep")) {
      return "sleep";
    }
  }
  return {};
}

std::string_view trimSeparators(std::string_view text) {
  while (text.starts_with(kWarningSeparator)) {
    text.remove_prefix(kWarningSeparator.size());
  }
  while (text.ends_with(kWarningSeparator)) {
    text.remove_suffix(kWarningSeparator.size());
  }
  return text;
}

}  // namespace

Error smartPowerMode::UnmarshalJSON(std::string_view raw) {
  const std::string_view value = base::trimSpace(raw);
  if (value.empty() || value == "null") {
    Text.clear();
    return {};
  }
  if (value.starts_with('"')) {
    std::string text;
    if (Error err = base::json::decode(value, text, {.exactlyOne = true})) {
      return err;
    }
    Text = std::move(text);
    return {};
  }
  if (value.starts_with('{')) {
    powerModeObjectJSON object;
    if (Error err = base::json::decode(value, object, {.exactlyOne = true})) {
      return err;
    }
    Text = std::move(object.Name);
    return {};
  }
  return Error(fmt::format("unsupported power_mode JSON: {}", raw));
}

Result<std::string> findSmartctl(const SystemRoot& sys) {
  // The program belongs to the running system, not to the tree below the system root. With a
  // prepared tree the search path comes first, so that a stand-in answers for the tree's drives:
  // the device node is "/dev/NAME" on every root, which the host's smartctl would open on the
  // host.
  if (!sys.isRealRoot()) {
    if (Result<std::string> found = base::lookPath("smartctl")) {
      return found;
    }
  }
  for (const char* path : {"/usr/sbin/smartctl", "/usr/bin/smartctl"}) {
    if (auto info = sys.files->stat(path); info && !info->isDir()) {
      return std::string(path);
    }
  }
  if (Result<std::string> found = base::lookPath("smartctl")) {
    return found;
  }
  return base::fail(Error(std::string(kSmartctlMissing)));
}

Result<smartReading> readSMART(const SystemRoot& sys, const std::string& smartctl,
                               const std::string& device, bool frontBay, bool smartCheck,
                               std::stop_token stop) {
  std::vector<std::string> args{"-j"};
  if (frontBay && !smartCheck) {
    args.insert(args.end(), {"-n", "standby"});
  }
  args.insert(args.end(), {"-H", "-A", device});
  const base::ProcessSpec spec{.program = smartctl,
                               .args = std::move(args),
                               .outputCap = kSmartctlOutputCap,
                               .timeout = kSmartctlTimeout,
                               .mergeStderr = true,
                               .killProcessGroup = true,
                               .reapTimeout = kSmartctlReapTimeout};
  const Result<base::ProcessResult> ran = sys.processes->run(spec, std::move(stop));
  Result<smartReading> reading = parseSMART(ran ? std::string_view(ran->out) : std::string_view());
  if (reading) {
    // smartctl's exit status is a bit mask of findings; a report that parses is what counts.
    return reading;
  }
  Error commandFailure = ran ? ran->exitError() : ran.error();
  if (commandFailure) {
    return base::fail(Error::wrap(fmt::format("smartctl {}", device), std::move(commandFailure)));
  }
  return reading;
}

Result<smartReading> parseSMART(std::string_view report) {
  smartReportJSON decoded;
  Error err = base::json::decode(report, decoded, {.exactlyOne = true});
  smartPowerMode powerMode;
  if (!err) {
    err = powerMode.UnmarshalJSON(base::json::marshal(decoded.PowerMode));
  }
  if (err) {
    return base::fail(Error::wrap("解析 SMART JSON", std::move(err)));
  }
  smartReading reading{.Passed = decoded.SmartStatus.Passed,
                       .TemperatureC = decoded.Temperature.Current,
                       .CriticalWarning = decoded.NVMe.CriticalWarning,
                       .PercentageUsed = decoded.NVMe.PercentageUsed,
                       .PowerMode = std::string(base::trimSpace(powerMode.Text))};
  if (reading.TemperatureC == 0) {
    reading.TemperatureC = decoded.NVMe.Temperature;
  }
  if (reading.PowerMode.empty()) {
    reading.PowerMode = powerModeFromMessages(decoded.Smartctl.Messages);
  }
  return reading;
}

bool powerModeIsSleeping(std::string_view powerMode) {
  const std::string text = base::toLower(base::trimSpace(powerMode));
  return text.contains("standby") || text.contains("sleep");
}

void applySMARTReading(StorageSlot& slot, const Result<smartReading>& reading) {
  if (!reading) {
    slot.Health = kHealthUnread;
    slot.SMARTError = reading.error().message();
    return;
  }
  slot.TemperatureC = reading->TemperatureC;
  if (powerModeIsSleeping(reading->PowerMode)) {
    slot.Activity = "sleeping";
    slot.Utilization.reset();
  } else if (slot.Activity == "sleeping") {
    // Awake again; the activity sampler fills in the level at its next tick.
    slot.Activity = "unknown";
    slot.Utilization.reset();
  }
  slot.Health = kHealthOK;

  std::vector<std::string> warnings;
  if (reading->Passed.has_value() && !*reading->Passed) {
    warnings.emplace_back("SMART 健康检查未通过");
  }
  if (reading->CriticalWarning != 0) {
    warnings.push_back(fmt::format("NVMe critical_warning={}", reading->CriticalWarning));
  }
  if (reading->PercentageUsed >= 100) {
    warnings.push_back(fmt::format("NVMe 寿命使用率 {}%", reading->PercentageUsed));
  }
  if (!reading->Passed && reading->CriticalWarning == 0) {
    slot.Health = kHealthUnread;  // no verdict
  }
  if (warnings.empty()) {
    return;
  }
  slot.State = "warning";
  slot.Health = kHealthAlert;
  std::string joined = slot.Warning;
  for (const std::string& warning : warnings) {
    joined += kWarningSeparator;
    joined += warning;
  }
  slot.Warning = trimSeparators(joined);
}

}  // namespace zel::appliance
