// SMART health: finding and running smartctl, reading its JSON report, and what a reading
// means for a slot.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

// Reaches the storage status as part of its LastError when findSmartctl gives up; collectStorage
// still returns the slots it has built, only without SMART data.
constexpr std::string_view kSmartctlMissing = "未找到 smartctl，仓位可显示但无法读取 SMART";
// A drive that does not answer within this time is given up for this scan.
constexpr std::chrono::milliseconds kSmartctlTimeout{6000};
// A smartctl stuck in the kernel on a dying disk cannot die; the scan must not wait for it.
constexpr std::chrono::milliseconds kSmartctlReapTimeout{1000};
// Real reports are tens of KiB; anything beyond this is not a report we can use.
constexpr size_t kSmartctlOutputCap = size_t{1} << 20;

// The three values applySMARTReading gives a slot's Health: normal unless something speaks against
// it, alert with at least one warning, unread when the reading failed or held no verdict.
constexpr std::string_view kHealthOK = "正常";
constexpr std::string_view kHealthAlert = "告警";
constexpr std::string_view kHealthUnread = "未读取";
constexpr std::string_view kWarningSeparator = "；";

// The parts of smartctl's report that are read; every other key is ignored.
struct smartStatusJSON {
  // Empty means the report gave no verdict, which must stay distinct from false: the first leads
  // to "unread", the second to an alert.
  std::optional<bool> Passed;
};
struct smartTemperatureJSON {
  // Zero doubles as "not reported"; parseSMART then turns to the NVMe log's temperature.
  double Current = 0;
};
struct nvmeHealthJSON {
  int64_t CriticalWarning = 0;
  double Temperature = 0;
  // Optional so that a reported 0 is kept as a real wear figure, while an absent one lets
  // figuresOf look in the ATA device statistics.
  std::optional<int64_t> PercentageUsed;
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
  // Kept as a raw value because it may be a string or an object; parseSMART hands its text to
  // smartPowerMode, which sorts out the shape.
  boost::json::value PowerMode;
  smartctlJSON Smartctl;
  // Read leniently: an odd count must not cost the drive its health verdict.
  boost::json::value PowerOnTime;
  boost::json::value Attributes;
  boost::json::value DeviceStatistics;
};
struct powerModeObjectJSON {
  std::string Name;
};

// Each jsonFields overload pairs JSON keys with struct members for base::json, and the Tag type
// selects the overload. A member left out of its tuple silently keeps its default.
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
  return std::tuple{field("smart_status", &R::SmartStatus),
                    field("temperature", &R::Temperature),
                    field("nvme_smart_health_information_log", &R::NVMe),
                    field("power_mode", &R::PowerMode),
                    field("smartctl", &R::Smartctl),
                    field("power_on_time", &R::PowerOnTime),
                    field("ata_smart_attributes", &R::Attributes),
                    field("ata_device_statistics", &R::DeviceStatistics)};
}
constexpr auto jsonFields(base::json::Tag<powerModeObjectJSON>) {
  return std::tuple{base::json::field("name", &powerModeObjectJSON::Name)};
}

// When "power_mode" says nothing, smartctl's messages may still tell ("Device is in STANDBY
// mode").
std::string powerModeFromMessages(const std::vector<smartctlMessageJSON>& messages) {
  // The first message naming either state wins. Matching is on lower-cased text, so "Device is in
  // STANDBY mode" gives "standby"; with no match the result is empty, which powerModeIsSleeping
  // takes as awake.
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

// Attribute ids of the sector counts.
constexpr int64_t kAttributeReallocated = 5;
constexpr int64_t kAttributePending = 197;
constexpr int64_t kAttributeOfflineUncorrectable = 198;
// Compared as a whole and case-sensitively with an entry's name in enduranceUsed.
constexpr std::string_view kEnduranceUsed = "Percentage Used Endurance Indicator";

// Null in gives null out, as does a value that is no object, so lookups can be nested:
// member(member(x, "raw"), "value") is null as soon as one step is absent.
const boost::json::value* member(const boost::json::value* object, std::string_view key) {
  const boost::json::object* found = object != nullptr ? object->if_object() : nullptr;
  return found != nullptr ? found->if_contains(key) : nullptr;
}

// A count as JSON gives it: a whole number, not negative.
std::optional<int64_t> count(const boost::json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // Boost.JSON holds an integer as either int64 or uint64, and each accessor returns null for the
  // other kind, so both have to be tried.
  if (const int64_t* number = value->if_int64(); number != nullptr && *number >= 0) {
    return *number;
  }
  // A value above the int64 maximum is refused, since the cast would turn it into a different
  // number.
  if (const uint64_t* number = value->if_uint64();
      number != nullptr && *number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(*number);
  }
  // Negative numbers, fractions stored as doubles, strings and objects all end here as "no count".
  return std::nullopt;
}

// Anything that is no array becomes a shared empty one, so callers can loop without checks.
// Otherwise the reference points into the decoded report and is valid only as long as that is.
const boost::json::array& entries(const boost::json::value* table) {
  static const boost::json::array none;
  const boost::json::array* found = table != nullptr ? table->if_array() : nullptr;
  return found != nullptr ? *found : none;
}

std::optional<int64_t> attributeRaw(const boost::json::value& attributes, int64_t id) {
  for (const boost::json::value& attribute : entries(member(&attributes, "table"))) {
    // An entry whose id is missing or malformed gives an empty optional, which equals no id, so it
    // is skipped. The first match decides, even if its raw value turns out to be no count.
    if (count(member(&attribute, "id")) == id) {
      return count(member(member(&attribute, "raw"), "value"));
    }
  }
  return std::nullopt;
}

// The device statistics' endurance entry, unless smartctl marks it invalid.
std::optional<int64_t> enduranceUsed(const boost::json::value& statistics) {
  for (const boost::json::value& page : entries(member(&statistics, "pages"))) {
    for (const boost::json::value& entry : entries(member(&page, "table"))) {
      const boost::json::value* name = member(&entry, "name");
      if (name == nullptr || !name->is_string() || name->get_string() != kEnduranceUsed) {
        continue;
      }
      const boost::json::value* valid = member(member(&entry, "flags"), "valid");
      // Only an explicit false rejects the entry; missing flags or a missing "valid" let it count.
      // The rejection ends the search, so later pages are not consulted.
      if (valid != nullptr && valid->is_bool() && !valid->get_bool()) {
        return std::nullopt;
      }
      return count(member(&entry, "value"));
    }
  }
  return std::nullopt;
}

// Each figure is gathered on its own: one that is missing or malformed stays empty without
// affecting the others. For wear, the NVMe value goes first, even when it is 0.
smartFigures figuresOf(const smartReportJSON& report) {
  return {.PowerOnHours = count(member(&report.PowerOnTime, "hours")),
          .ReallocatedSectors = attributeRaw(report.Attributes, kAttributeReallocated),
          .PendingSectors = attributeRaw(report.Attributes, kAttributePending),
          .OfflineUncorrectable = attributeRaw(report.Attributes, kAttributeOfflineUncorrectable),
          .WearPercent = report.NVMe.PercentageUsed ? report.NVMe.PercentageUsed
                                                    : enduranceUsed(report.DeviceStatistics)};
}

// Strips whole separators, by their byte length, because the character takes several bytes in
// UTF-8. The result is a view into the argument, so the caller must keep that text alive.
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

// Takes null, a string, or an object with a "name". Any other shape, such as a number, is an
// error, and parseSMART then rejects the whole report.
Error smartPowerMode::UnmarshalJSON(std::string_view raw) {
  const std::string_view value = base::trimSpace(raw);
  // A default boost::json::value is null, so a report without power_mode arrives here as "null"
  // and means "not stated", not a failure.
  if (value.empty() || value == "null") {
    Text.clear();
    return {};
  }
  if (value.starts_with('"')) {
    std::string text;
    // Decoded into a local first, so a failure leaves Text as it was.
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
  // These paths are tried as they stand, without sys.rooted, and before the search path, which may
  // not include the sbin directory. A prepared tree gets here only when its own search found
  // nothing.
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

// Runs smartctl on one device and lets parseSMART judge the output. A report that parses wins over
// any exit status; otherwise the command's own failure is returned, and the parse error only if
// the command reported none.
Result<smartReading> readSMART(const SystemRoot& sys, const std::string& smartctl,
                               const std::string& device, bool frontBay, bool smartCheck,
                               std::stop_token stop) {
  std::vector<std::string> args{"-j"};
  // With "-n standby" smartctl leaves a drive that is spun down asleep. Front bays get it on
  // routine scans, giving "-j -n standby -H -A /dev/sda"; a requested check or another kind of
  // slot is read without it.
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
  // Without a process result there is no output to read, so empty text is parsed and the run's own
  // error is looked at below.
  Result<smartReading> reading = parseSMART(ran ? std::string_view(ran->out) : std::string_view());
  if (reading) {
    // smartctl's exit status is a bit mask of findings; a report that parses is what counts.
    return reading;
  }
  // Preferred to the parse error, because a command that failed explains an unusable report better
  // than the JSON complaint does.
  Error commandFailure = ran ? ran->exitError() : ran.error();
  if (commandFailure) {
    return base::fail(Error::wrap(fmt::format("smartctl {}", device), std::move(commandFailure)));
  }
  return reading;
}

// Decodes in two steps, the report and then its power mode, and a failure in either gives the same
// wrapped error. Afterwards it fills gaps from the secondary sources: the NVMe temperature and
// smartctl's messages.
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
  // PercentageUsed turns an absent value into 0, which is enough for the wear warning's threshold;
  // Figures keeps the difference between absent and 0.
  smartReading reading{.Passed = decoded.SmartStatus.Passed,
                       .TemperatureC = decoded.Temperature.Current,
                       .CriticalWarning = decoded.NVMe.CriticalWarning,
                       .PercentageUsed = decoded.NVMe.PercentageUsed.value_or(0),
                       .PowerMode = std::string(base::trimSpace(powerMode.Text)),
                       .Figures = figuresOf(decoded)};
  // With a current value of 0 and 41 in the NVMe log, the reading becomes 41. A drive that has
  // neither keeps 0.
  if (reading.TemperatureC == 0) {
    reading.TemperatureC = decoded.NVMe.Temperature;
  }
  // The messages are a fallback only: a stated mode such as "ACTIVE" stands whatever they say.
  if (reading.PowerMode.empty()) {
    reading.PowerMode = powerModeFromMessages(decoded.Smartctl.Messages);
  }
  return reading;
}

// Looks for the words anywhere in the text and in any case, so "STANDBY" counts as sleeping and
// "IDLE" does not.
bool powerModeIsSleeping(std::string_view powerMode) {
  const std::string text = base::toLower(base::trimSpace(powerMode));
  return text.contains("standby") || text.contains("sleep");
}

// Expects a slot already filled by inspectStorageSlot and given its cached activity. A failed
// reading changes only Health and SMARTError, so state, warning and activity stay as they came.
void applySMARTReading(StorageSlot& slot, const Result<smartReading>& reading) {
  if (!reading) {
    slot.Health = kHealthUnread;
    slot.SMARTError = reading.error().message();
    return;
  }
  slot.TemperatureC = reading->TemperatureC;
  // Replaces every figure, clearing those the reading lacks, which is why keepSleepingSMARTFigures
  // has to run after this method.
  setSMARTFigures(slot, reading->Figures);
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
  // The limit is inclusive: 99 passes, 100 warns.
  if (reading->PercentageUsed >= 100) {
    warnings.push_back(fmt::format("NVMe 寿命使用率 {}%", reading->PercentageUsed));
  }
  // This is provisional: a drive with no verdict but 100% wear is set to unread here, then to
  // alert below because it has a warning.
  if (!reading->Passed && reading->CriticalWarning == 0) {
    slot.Health = kHealthUnread;  // no verdict
  }
  if (warnings.empty()) {
    return;
  }
  // Overrides "present" or "used"; what the drive is used for remains in Purpose.
  slot.State = "warning";
  slot.Health = kHealthAlert;
  // Starts from the warning already there, such as a degraded array, so it is not lost. If that is
  // empty, the text begins with a separator, which trimSeparators removes.
  std::string joined = slot.Warning;
  for (const std::string& warning : warnings) {
    joined += kWarningSeparator;
    joined += warning;
  }
  slot.Warning = trimSeparators(joined);
}

// The counterpart of setSMARTFigures: a figure added to one must be added to the other, or it is
// lost when a sleeping drive's figures are carried over.
smartFigures smartFiguresOf(const StorageSlot& slot) {
  return {.PowerOnHours = slot.PowerOnHours,
          .ReallocatedSectors = slot.ReallocatedSectors,
          .PendingSectors = slot.PendingSectors,
          .OfflineUncorrectable = slot.OfflineUncorrectable,
          .WearPercent = slot.WearPercent};
}

void setSMARTFigures(StorageSlot& slot, const smartFigures& figures) {
  slot.PowerOnHours = figures.PowerOnHours;
  slot.ReallocatedSectors = figures.ReallocatedSectors;
  slot.PendingSectors = figures.PendingSectors;
  slot.OfflineUncorrectable = figures.OfflineUncorrectable;
  slot.WearPercent = figures.WearPercent;
}

// Gives a sleeping drive the figures of the previous scan, replacing the whole set. As
// RefreshStorage stores each result as the next scan's previous one, the figures last through any
// number of scans in a row while the drive sleeps.
void keepSleepingSMARTFigures(StorageSlot& slot, std::span<const StorageSlot> previous) {
  if (slot.Activity != "sleeping" || slot.Device.empty()) {
    return;
  }
  // The same drive: another disk put into the bay meanwhile has said nothing yet.
  const auto last = std::ranges::find_if(previous, [&](const StorageSlot& before) {
    // The slot and device name alone could fit a replacement disk, so serial and model must agree
    // too.
    return before.ID == slot.ID && before.Device == slot.Device && before.Serial == slot.Serial &&
           before.Model == slot.Model;
  });
  // With no matching earlier slot, the figures stay as the current reading left them.
  if (last != previous.end()) {
    setSMARTFigures(slot, smartFiguresOf(*last));
  }
}

}  // namespace zel::appliance
