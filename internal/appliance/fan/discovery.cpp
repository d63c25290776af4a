// Finding the it87 fan channels in sysfs. Each call lists the devices' directories and reads
// the values; only a directory's chip and device names are kept (see hwmonDirs), so a device or a
// channel that comes or goes is seen by the next operation.
#include <algorithm>
#include <charconv>
#include <string>

#include "internal/appliance/fan.h"

namespace zel::appliance {
namespace {

// N of "fanN_input", when N is a positive decimal number.
std::optional<int> fanChannel(std::string_view fileName) {
  constexpr std::string_view prefix = "fan";
  constexpr std::string_view suffix = "_input";
  // The length test rejects "fan_input", which has both the prefix and the suffix but no digits
  // between them.
  if (!fileName.starts_with(prefix) || !fileName.ends_with(suffix) ||
      fileName.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view digits =
      fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
  int channel = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), channel);
  // Parsing stops at the first character that is not a digit, so the end must be reached as well:
  // "fan2x_input" is refused although 2 was read. Numbers too large for an int show up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || channel <= 0) {
    return std::nullopt;
  }
  return channel;
}

void addChannels(const SystemRoot& sys, const HwmonDir& dir, std::vector<FanDevice>& fans) {
  auto names = sys.files->readDir(dir.Path);
  if (!names) {
    forgetHwmonDir(sys, dir.Path);
    return;
  }
  std::ranges::sort(*names);
  // Listed just now; a stat still answers for what the listing does not show.
  auto exists = [&](const std::string& file) {
    return std::ranges::binary_search(*names, file) ||
           sys.files->stat(dir.Path + "/" + file).has_value();
  };
  bool readFailed = false;
  for (const std::string& name : *names) {
    const std::optional<int> channel = fanChannel(name);
    if (!channel) {
      continue;
    }
    // Built by hand: this runs for every channel of every cycle.
    const std::string number = std::to_string(*channel);
    const std::string pwm = "pwm" + number;
    const std::string enable = pwm + "_enable";
    if (!exists(pwm) || !exists(enable)) {
      continue;
    }
    FanDevice fan{.ID = *dir.Name + ':' + dir.DeviceName + ":fan" + number,
                  .Name = *dir.Name,
                  .Channel = *channel,
                  .InputPath = dir.Path + '/' + name,
                  .PWMPath = dir.Path + '/' + pwm,
                  .EnablePath = dir.Path + '/' + enable};
    auto rpm = base::readInt(fan.InputPath, *sys.files);
    auto duty = rpm ? base::readInt(fan.PWMPath, *sys.files) : base::fail(rpm.error());
    auto mode = duty ? base::readInt(fan.EnablePath, *sys.files) : base::fail(duty.error());
    if (!mode) {
      readFailed = true;
      continue;
    }
    fan.RPM = *rpm;
    fan.PWM = *duty;
    fan.Mode = *mode;
    fans.push_back(std::move(fan));
  }
  if (readFailed) {
    forgetHwmonDir(sys, dir.Path);
  }
}

}  // namespace

bool isIT87Name(std::string_view name) {
  return name == "it87" || name.starts_with("it8");
}

std::vector<FanDevice> DiscoverFans(const SystemRoot& sys) {
  return DiscoverFans(sys, hwmonDirs(sys));
}

std::vector<FanDevice> DiscoverFans(const SystemRoot& sys, const HwmonDirs& dirs) {
  std::vector<FanDevice> fans;
  for (const auto& dir : dirs) {
    if (dir->Name && isIT87Name(*dir->Name)) {
      addChannels(sys, *dir, fans);
    }
  }
  std::ranges::sort(fans, {}, &FanDevice::ID);
  return fans;
}

bool IT87DriverDetected(const SystemRoot& sys) {
  return IT87DriverDetected(hwmonDirs(sys));
}

bool IT87DriverDetected(const HwmonDirs& dirs) {
  return std::ranges::any_of(dirs,
                             [](const auto& dir) { return dir->Name && isIT87Name(*dir->Name); });
}

}  // namespace zel::appliance
