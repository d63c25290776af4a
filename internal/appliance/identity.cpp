// Processor temperatures, graphics runtime power and device identity, read from system files.
#include "internal/appliance/identity.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

constexpr std::string_view kPackageLabelPrefix = "Package id ";

std::string_view trimQuotes(std::string_view s) {
  const size_t begin = s.find_first_not_of("\"'");
  if (begin == std::string_view::npos) {
    return {};
  }
  // Strips any run of either quote character from both ends, matched or not: "12" in double quotes
  // becomes 12. The early return covers text that is empty or consists of quotes only.
  return s.substr(begin, s.find_last_not_of("\"'") - begin + 1);
}

// Splits at "\n" the way the line-oriented /etc files are read.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    // When no newline is left, nl is npos and substr takes the whole rest. Text ending in a
    // newline therefore yields a final empty line: "a\nb\n" gives "a", "b" and "".
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(nl + 1);
  }
}

// Whether `s` begins with the lower-case ASCII `prefix`, ignoring case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::toLower(s.substr(0, prefix.size())) == prefix;
}

std::string kernelHostName() {
  std::array<char, 256> name{};
  // One byte is held back from gethostname, so the zeroed array stays terminated even if a long
  // name is cut off.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

// The version a Quorvel release file names: "VERSION=..." or the bare version.
std::string releaseVersion(std::string_view content) {
  const size_t eq = content.find('=');
  // Only the text before the first '=' has to contain "version", in any case. VERSION="1.2" gives
  // 1.2, and content without such a key is returned whole.
  if (eq != std::string_view::npos &&
      base::toLower(content.substr(0, eq)).find("version") != std::string::npos) {
    return std::string(trimQuotes(base::trimSpace(content.substr(eq + 1))));
  }
  return std::string(content);
}

}  // namespace

Result<std::string> cpuModelFromCPUInfo(std::string_view cpuinfo) {
  std::string_view rest = cpuinfo;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Moves on before the line is examined, so the `continue` below cannot loop forever; a last
    // line without a newline empties `rest`.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    // The key is trimmed because /proc/cpuinfo pads it with tabs before the colon. An empty value
    // does not end the search, since another processor's entry may still carry the model.
    if (base::trimSpace(line.substr(0, colon)) == "model name" && !value.empty()) {
      return std::string(value);
    }
  }
  return base::fail(Error("CPU model name was not found in /proc/cpuinfo"));
}

Result<std::string> CPUModel(const SystemRoot& sys) {
  auto text = readSteadyFile(sys, sys.rooted("/proc/cpuinfo"));
  if (!text) {
    return base::fail(Error::wrap("read /proc/cpuinfo", text.error()));
  }
  return cpuModelFromCPUInfo(*text);
}

// NAME (else PRETTY_NAME) and VERSION_ID (else VERSION) of an os-release file.
void readOSRelease(std::string_view text, DeviceIdentity& id) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : lines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    // A repeated key keeps its last value. Comment lines containing '=' are stored too, but under
    // keys that start with '#', which the lookups below never ask for.
    values[std::string(base::trimSpace(line.substr(0, eq)))] =
        trimQuotes(base::trimSpace(line.substr(eq + 1)));
  }
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  // Both fields are overwritten even when the text has none of the keys. An empty NAME counts as
  // missing and leads to PRETTY_NAME, and the version works the same way.
  id.OSName = value("NAME");
  if (id.OSName.empty()) {
    id.OSName = value("PRETTY_NAME");
  }
  id.OSVersion = value("VERSION_ID");
  if (id.OSVersion.empty()) {
    id.OSVersion = value("VERSION");
  }
}

// The first "OS version:" line of the login banner decides, when it names Quorvel.
void readIssue(std::string_view text, DeviceIdentity& id) {
  constexpr std::string_view kVersionLine = "os version:";
  constexpr std::string_view kQuorvel = "quorvel";
  for (std::string_view raw : lines(text)) {
    const std::string_view line = base::trimSpace(raw);
    if (!hasPrefixFold(line, kVersionLine)) {
      continue;
    }
    const std::string_view rest = base::trimSpace(line.substr(kVersionLine.size()));
    if (hasPrefixFold(rest, kQuorvel)) {
      std::string_view version = base::trimSpace(rest.substr(kQuorvel.size()));
      // "OS version: Quorvel v1.2" ends up as 1.2; only a lower-case v is dropped.
      if (version.starts_with('v')) {
        version.remove_prefix(1);
      }
      id.OSName = "Quorvel";
      id.OSVersion = version;
    }
    // Leaves `id` untouched if the line names another system, and later version lines are not
    // looked at.
    return;
  }
}

std::vector<TemperatureInput> temperatureInputs(const SystemRoot& sys) {
  return temperatureInputs(sys, hwmonDirs(sys));
}

std::vector<TemperatureInput> temperatureInputs(const SystemRoot& sys, const HwmonDirs& dirs) {
  std::vector<TemperatureInput> out;
  for (const auto& dir : dirs) {
    if (dir->Name != "coretemp") {
      continue;
    }
    for (std::string& input : base::globBelow(dir->Path, "/temp*_input", *sys.files)) {
      const std::string stem = temperatureStem(input);
      auto known = dir->Labels.find(stem);
      std::string label =
          known != dir->Labels.end()
              ? known->second
              : base::readTrimIn(dir->Held, stem + "_label", *sys.files).value_or("");
      if (label.empty()) {
        label = *dir->Name + "/" + stem;
      }
      std::string name = stem + "_input";
      out.push_back({.Path = std::move(input),
                     .Label = std::move(label),
                     .Dir = dir,
                     .Name = std::move(name)});
    }
  }
  std::ranges::stable_sort(out, {}, &TemperatureInput::Label);
  return out;
}

namespace {

// Inputs from a listing just made sit in directories still behind their class links, so they are
// read through the held directories; inputs kept longer go by their paths, which a renumbered
// device leaves behind.
enum class Through : bool { path, heldDir };

std::vector<Temperature> readInputs(const SystemRoot& sys, std::span<const TemperatureInput> inputs,
                                    Through through) {
  std::vector<Temperature> out;
  for (const TemperatureInput& input : inputs) {
    auto milliC = through == Through::heldDir && input.Dir
                      ? base::readIntIn(input.Dir->Held, input.Name, *sys.files)
                      : base::readInt(input.Path, *sys.files);
    if (milliC) {
      out.push_back({input.Label, static_cast<double>(*milliC) / 1000});
    } else {
      // A sensor that stopped reading may belong to a directory that went away.
      forgetHwmonDir(sys, std::string_view(input.Path).substr(0, input.Path.rfind('/')));
    }
  }
  return out;
}

}  // namespace

std::vector<Temperature> readTemperatures(const SystemRoot& sys,
                                          std::span<const TemperatureInput> inputs) {
  return readInputs(sys, inputs, Through::path);
}

std::vector<Temperature> temperatures(const SystemRoot& sys) {
  return readInputs(sys, temperatureInputs(sys), Through::heldDir);
}

std::vector<Temperature> temperatures(const SystemRoot& sys, const HwmonDirs& dirs) {
  return readInputs(sys, temperatureInputs(sys, dirs), Through::heldDir);
}

CPUTemperatureStatus summarizeCPUTemperatures(std::span<const Temperature> temps) {
  CPUTemperatureStatus s;
  for (const Temperature& t : temps) {
    if (t.Label.starts_with(kCoreLabelPrefix)) {
      // The first sensor sets the maximum unconditionally. Otherwise a reading of -5 would lose
      // against the initial 0, which no sensor reported.
      if (s.CoreSensors++ == 0 || t.Celsius > s.CoreMaxC) {
        s.CoreMaxC = t.Celsius;
      }
    } else if (t.Label.starts_with(kPackageLabelPrefix)) {
      if (s.PackageSensors++ == 0 || t.Celsius > s.PackageMaxC) {
        s.PackageMaxC = t.Celsius;
      }
    }
  }
  // The hottest core tracks load more closely than the package sensor, so it wins when present.
  if (s.CoreSensors > 0) {
    s.Available = true;
    s.DisplayC = s.CoreMaxC;
    s.DisplaySource = "core_max_rr";
  } else if (s.PackageSensors > 0) {
    s.Available = true;
    s.DisplayC = s.PackageMaxC;
    s.DisplaySource = "package_fallback";
  }
  return s;
}

std::vector<std::string> gpuRuntime(const SystemRoot& sys) {
  std::vector<std::string> out;
  for (const std::string& path : sys.glob("/sys/class/drm/card*/device/power/runtime_status")) {
    auto status = base::readTrim(path, *sys.files);
    if (!status) {
      continue;
    }
    // .../card0/device/power/runtime_status
    const std::string card =
        std::filesystem::path(path).parent_path().parent_path().parent_path().filename().string();
    out.push_back(card + ": " + *status);
  }
  std::ranges::sort(out);
  return out;
}

DeviceIdentity deviceSystemInfo(const SystemRoot& sys) {
  auto readTrimmed = [&sys](std::string_view file) -> Result<std::string> {
    auto text = readSteadyFile(sys, sys.rooted(file));
    if (!text) {
      return text;
    }
    return std::string(base::trimSpace(*text));
  };
  DeviceIdentity id;
  id.DeviceName = readTrimmed("/etc/hostname").value_or("");
  // The kernel's name belongs to the machine we run on, not to an alternate tree.
  if (id.DeviceName.empty() && sys.isRealRoot()) {
    id.DeviceName = kernelHostName();
  }
  // A release file names the system whatever the other two say, so they are read only without.
  for (std::string_view file : {"/etc/quorvel-release", "/etc/quorvel_version"}) {
    auto content = readTrimmed(file);
    if (content && !content->empty()) {
      return {std::move(id.DeviceName), "Quorvel", releaseVersion(*content)};
    }
  }
  if (auto text = readSteadyFile(sys, sys.rooted("/etc/os-release"))) {
    readOSRelease(*text, id);
  }
  if (auto text = readSteadyFile(sys, sys.rooted("/etc/issue"))) {
    readIssue(*text, id);
  }
  return id;
}

}  // namespace zel::appliance
