// The diagnostic report: the status document's picture of the machine, cleaned of what must not
// leave it, and five summary checks.
#include "internal/appliance/server/report.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

constexpr std::string_view kOK = "ok";
constexpr std::string_view kWarn = "warn";
constexpr std::string_view kError = "error";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// RE2 rather than std::regex: messages can hold anything a failing program printed, and RE2's
// time is linear in the text whatever the text. Groups: (1) the key as written, (2) the
// separator, (3, 4) or (5, 6) the quotes around a quoted value, kept so the text keeps its shape.
const RE2& redactionPattern() {
  static const RE2 pattern(
      // Long names match inside longer ones: access_token, client_secret, X-Api-Key.
      R"((?is)(token|password|passwd|passphrase|secret(?:[-_]?key)?|authorization|)"
      R"((?:api|access|private)[-_]?key|credentials?|cookie|session(?:[-_]?id)?|sessid|)"
      // Short names only where a word or a camel-case part starts: db_pass, userPwd, not bypass.
      R"((?:\b|_)(?:pass|pwd|auth)|(?-i:[[:lower:][:digit:]](?:P(?i:ass|wd)|A(?i:uth)))))"
      // A quoted key's closing quote comes before the separator: "password": "x".
      R"((["']?[[:space:]]*[=:][[:space:]]*))"
      // "Bearer x": the scheme word goes with the credential, or the credential would stay.
      R"((?:(?:bearer|basic|token)[[:space:]]+)?)"
      // A quoted value runs to its closing quote, or to the end of the text when there is none.
      R"((?:(")(?:[^"\\]|\\.)+("?)|(')(?:[^'\\]|\\.)+('?)|[^,;&[:space:]"'}]+))");
  return pattern;
}

debugSlot reportSlot(const debugPaths& paths, const StorageSlot& slot) {
  return {.ID = slot.ID,
          .Kind = slot.Kind,
          .Slot = slot.Slot,
          .State = slot.State,
          .BusPath = slot.BusPath,
          .Activity = slot.Activity,
          .Device = debugDeviceName(slot.Device),
          .Model = slot.Model,
          .Size = slot.SizeBytes,
          .Purpose = slot.Purpose,
          .Health = slot.Health,
          .TemperatureC = slot.TemperatureC,
          .Warning = debugError(paths, slot.Warning),
          .SMARTError = debugError(paths, slot.SMARTError)};
}

debugFan reportFan(const debugPaths& paths, const FanControlStatus& fan) {
  return {.Available = fan.Available,
          .DriverDetected = fan.DriverDetected,
          .Active = fan.Active,
          .TemperatureC = fan.TemperatureC,
          .CPUTemperatureC = fan.CPUTemperatureC,
          .DiskTemperatureC = fan.DiskTemperatureC,
          .HDDTemperatureC = fan.HDDTemperatureC,
          .NVMeTemperatureC = fan.NVMeTemperatureC,
          .TargetPWMPercent = fan.TargetPWMPercent,
          .CPUTargetPWMPercent = fan.CPUTargetPWMPercent,
          .DiskTargetPWMPercent = fan.DiskTargetPWMPercent,
          .HDDTargetPWMPercent = fan.HDDTargetPWMPercent,
          .NVMeTargetPWMPercent = fan.NVMeTargetPWMPercent,
          .ControlSource = fan.ControlSource,
          .Fans = fan.Fans,
          .LastError = debugError(paths, fan.LastError)};
}

debugGPIO reportGPIO(const debugPaths& paths, const GPIOStatus& gpio) {
  std::vector<debugGPIOButton> buttons;
  for (const GPIOButtonStatus& b : gpio.Buttons ? *gpio.Buttons : std::vector<GPIOButtonStatus>{}) {
    buttons.push_back({.ID = b.ID,
                       .Name = b.Name,
                       .Port = b.Port,
                       .Bit = b.Bit,
                       .Pressed = b.Pressed,
                       .HeldMS = b.HeldMS});
  }
  return {.Available = gpio.Available,
          .Enabled = gpio.Enabled,
          .Buttons = nullWhenEmpty(std::move(buttons)),
          .LastError = debugError(paths, gpio.LastError)};
}

}  // namespace

std::string replaceDebugPaths(const debugPaths& paths, std::string text) {
  replaceAll(text, paths.ConfigPath, "<config-path>");
  replaceAll(text, paths.StatePath, "<state-path>");
  // "/" would turn every path separator into a placeholder.
  const std::string_view root = base::trimSpace(paths.Root);
  if (!root.empty() && base::cleanPath(root) != "/") {
    replaceAll(text, root, "<manager-root>");
  }
  return text;
}

std::string redactCredentials(std::string text) {
  // RE2 reads UTF-8: a stray byte would end a value early and leave the rest of it in view.
  base::repairUTF8(text);
  RE2::GlobalReplace(&text, redactionPattern(), R"(\1\2\3\5<redacted>\4\6)");
  return text;
}

std::string_view firstCodePoints(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && count++ == limit) {
      return text.substr(0, i);
    }
  }
  return text;
}

std::string debugError(const debugPaths& paths, std::string_view text) {
  if (text.empty()) {
    return {};
  }
  std::string line(text);
  base::repairUTF8(line);
  std::ranges::replace(line, '\r', ' ');
  std::ranges::replace(line, '\n', ' ');
  line = redactCredentials(replaceDebugPaths(paths, std::move(line)));
  return std::string(firstCodePoints(base::trimSpace(line), kDebugMessageLimit));
}

std::string debugDeviceName(std::string_view device) {
  while (device.size() > 1 && device.ends_with('/')) {
    device.remove_suffix(1);
  }
  const size_t slash = device.rfind('/');
  return std::string(
      slash == std::string_view::npos || device.size() == 1 ? device : device.substr(slash + 1));
}

std::string_view debugCPUCheck(const CPUTemperatureStatus& cpu) {
  return cpu.Available ? kOK : kError;
}

std::string_view debugRAPLCheck(const std::optional<std::vector<PackageStatus>>& packages) {
  return packages && !packages->empty() ? kOK : kError;
}

std::string_view debugFanCheck(const FanControlStatus& fan) {
  if (!fan.DriverDetected) {
    return kError;
  }
  return fan.Available ? kOK : kWarn;
}

std::string_view debugStorageCheck(const StorageStatus& storage) {
  if (!storage.LastError.empty()) {
    return kError;
  }
  const auto needsAttention = [](const StorageSlot& slot) {
    return !slot.Warning.empty() || !slot.SMARTError.empty() || slot.State == "warning";
  };
  return storage.Slots && std::ranges::any_of(*storage.Slots, needsAttention) ? kWarn : kOK;
}

std::string_view debugGPIOCheck(const GPIOStatus& gpio) {
  if (!gpio.LastError.empty()) {
    return kError;
  }
  return gpio.Available ? kOK : kWarn;
}

appliance::debugReport Manager::debugReport(const appliance::Status& status,
                                            const appliance::StorageStatus& storage) const {
  const debugPaths paths{.ConfigPath = ConfigPath, .StatePath = StatePath, .Root = sys.Root};
  appliance::debugReport report{
      .CapturedAt = sys.clock->now(),
      .PluginVersion = Version,
      .Host = {.Name = status.DeviceName, .OS = status.OSName, .OSVersion = status.OSVersion},
      .CPU = {.Model = status.CPUModel,
              .Profile = status.Profile,
              .Temperature = status.CPUTemperature.DisplayC,
              .TemperatureStatus = status.CPUTemperature,
              .Sensors = status.Temperatures,
              .GPURuntime = status.GPURuntime,
              .Available = status.CPUTemperature.Available},
      .Power = {.Supported = status.Supported,
                .EffectiveMaxPL1W = status.EffectiveMaxPL1W,
                .EffectiveMaxPL2W = status.EffectiveMaxPL2W,
                .Packages = status.Packages},
      .Fan = reportFan(paths, status.FanControl),
      .Storage = {.UpdatedAt = storage.UpdatedAt,
                  .LastError = debugError(paths, storage.LastError)},
      .GPIO = reportGPIO(paths, status.GPIO),
      .Checks = {{"cpu.coretemp", std::string(debugCPUCheck(status.CPUTemperature))},
                 {"rapl", std::string(debugRAPLCheck(status.Packages))},
                 {"fan.it87", std::string(debugFanCheck(status.FanControl))},
                 {"storage", std::string(debugStorageCheck(storage))},
                 {"gpio", std::string(debugGPIOCheck(status.GPIO))}},
      .LastError = debugError(paths, status.LastError)};
  std::vector<debugSlot> slots;
  for (const StorageSlot& slot : storage.Slots ? *storage.Slots : std::vector<StorageSlot>{}) {
    slots.push_back(reportSlot(paths, slot));
  }
  report.Storage.Slots = nullWhenEmpty(std::move(slots));
  return report;
}

}  // namespace zel::appliance
