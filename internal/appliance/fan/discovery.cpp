// Finding the it87 fan channels in sysfs. Nothing is cached: a channel that comes or goes is
// seen by the next operation.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/appliance/fan.h"

namespace zel::appliance {
namespace {

// Matches each hwmon device's name file; the directory holding that file is then searched for
// channels.
constexpr std::string_view kHwmonNames = "/sys/class/hwmon/hwmon*/name";

// Returns a view into path, so the caller's string must outlive the result.
std::string_view dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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

// The device name in fan IDs: the platform device the "device" link leads to ("it87.2608"),
// else the hwmon directory's own name.
std::string deviceName(const SystemRoot& sys, const std::string& hwmonDir) {
  // The hwmonN number can change between boots, while fan IDs are kept in the settings and the
  // saved state, so the platform device's name is preferred.
  if (auto device = sys.resolve(hwmonDir + "/device")) {
    return std::string(baseName(*device));
  }
  return std::string(baseName(hwmonDir));
}

// Adds the directory's complete channels to fans. An unreadable directory adds nothing, and a
// channel that fails any check is skipped without affecting its neighbours.
void addChannels(const SystemRoot& sys, const std::string& dir, const std::string& chip,
                 std::vector<FanDevice>& fans) {
  auto names = sys.files->readDir(dir);
  if (!names) {
    return;
  }
  std::ranges::sort(*names);
  const std::string device = deviceName(sys, dir);
  for (const std::string& name : *names) {
    const std::optional<int> channel = fanChannel(name);
    if (!channel) {
      continue;
    }
    // For chip "it8613" on device "it87.2608", fan2_input gives the ID "it8613:it87.2608:fan2",
    // with its duty in pwm2 and its mode in pwm2_enable.
    FanDevice fan{.ID = fmt::format("{}:{}:fan{}", chip, device, *channel),
                  .Name = chip,
                  .Channel = *channel,
                  .InputPath = fmt::format("{}/{}", dir, name),
                  .PWMPath = fmt::format("{}/pwm{}", dir, *channel),
                  .EnablePath = fmt::format("{}/pwm{}_enable", dir, *channel)};
    // A channel lacking a duty or mode file can be measured but not controlled, so it is left out.
    if (!sys.files->stat(fan.PWMPath) || !sys.files->stat(fan.EnablePath)) {
      continue;
    }
    // Each of the three values must be readable, so a returned device never carries a default in
    // place of a reading. captureOriginalFans depends on this, since it saves PWM and Mode as the
    // fan's original state.
    auto rpm = base::readInt(fan.InputPath, *sys.files);
    if (!rpm) {
      continue;
    }
    auto pwm = base::readInt(fan.PWMPath, *sys.files);
    if (!pwm) {
      continue;
    }
    auto mode = base::readInt(fan.EnablePath, *sys.files);
    if (!mode) {
      continue;
    }
    fan.RPM = *rpm;
    fan.PWM = *pwm;
    fan.Mode = *mode;
    fans.push_back(std::move(fan));
  }
}

}  // namespace

bool isIT87Name(std::string_view name) {
  return name == "it87" || name.starts_with("it8");
}

std::vector<FanDevice> DiscoverFans(const SystemRoot& sys) {
  std::vector<FanDevice> fans;
  for (const std::string& namePath : sys.glob(kHwmonNames)) {
    auto chip = base::readTrim(namePath, *sys.files);
    if (chip && isIT87Name(*chip)) {
      addChannels(sys, std::string(dirName(namePath)), *chip, fans);
    }
  }
  // The order is that of text, so "fan10" comes before "fan2".
  std::ranges::sort(fans, {}, &FanDevice::ID);
  return fans;
}

// Needs only a matching chip name, so it can be true while DiscoverFans finds no usable channel.
bool IT87DriverDetected(const SystemRoot& sys) {
  return std::ranges::any_of(sys.glob(kHwmonNames), [&sys](const std::string& namePath) {
    auto chip = base::readTrim(namePath, *sys.files);
    return chip && isIT87Name(*chip);
  });
}

}  // namespace zel::appliance
