// zel-sim: keeps a tree written by zel-mktree alive while a daemon runs on it. The processor
// warms with its load and the power limit the daemon sets and cools with the fans; each fan
// spins toward the duty the daemon writes; the drives work in bursts, drift in temperature and
// one of them spins down and wakes. From a second terminal a fan can be stopped and started and
// the processor heated. Every file it changes is replaced whole through a hidden temporary and
// a rename, so the daemon never reads half a value; it only reads the files the daemon writes.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "tests/support/tree.h"
#include "tools/sim_model.h"
#include "tools/stop_signals.h"

namespace {

namespace fs = std::filesystem;
namespace sim = zel::sim;
using zel::testing::TreeBuilder;

constexpr std::string_view kUsage =
    "usage: zel-sim run <dir> [--seconds N] [--tick S]\n"
    "       zel-sim fan <dir> <n> stop|start\n"
    "       zel-sim heat <dir> <celsius>|off\n"
    "       zel-sim disks <dir> sleep|wake\n"
    "<dir> is a tree written by zel-mktree; run ticks every S seconds (default 1) until\n"
    "SIGINT or SIGTERM, or for N seconds. Buttons: zel-mktree hold <dir> <button> <seconds>.\n";

constexpr int kUsageError = 2;

// The operator's wishes, beside the tree where the daemon never looks.
constexpr std::string_view kControlDir = "/.zel-sim";
// The highest heat a command may ask for: the sensors' critical temperature.
constexpr double kMaxHeatC = 105;

// Prints the complaint and then the usage text to stderr, and returns the code for main to exit
// with, so a caller can end with "return usageError(...)". Code 2 marks a badly formed command;
// failures thrown while working end in main with 1.
int usageError(std::string_view message) {
  fmt::print(stderr, "zel-sim: {}\n{}", message, kUsage);
  return kUsageError;
}

// Accepts the text only if the whole of it is one finite number: "1.5" gives 1.5, while "1.5s", "
// 1.5" and an empty text give nullopt. The finiteness test is needed because from_chars also reads
// "inf" and "nan". Callers must trim text that comes from a file, as its trailing newline would
// make it fail.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The channel number at the end of a fan's identifier ("...:fan2").
constexpr int channelOf(std::string_view fanId) {
  int channel = 0;
  for (char c : fanId.substr(fanId.rfind("fan") + 3)) {
    channel = channel * 10 + (c - '0');
  }
  return channel;
}

// The result is a path inside the tree, starting at the tree's root, so it goes to TreeBuilder's
// methods as it is but through tree.path() before std::filesystem sees it. The commands leave
// files here and a running simulator looks for them on every tick; that is the only link between
// the two processes.
std::string controlPath(std::string_view name) {
  return fmt::format("{}/{}", kControlDir, name);
}

// The fan command and the simulator both build the marker's name here, so they cannot drift apart.
// Its presence alone means stopped; the content is not read.
std::string stoppedMarker(int channel) {
  return controlPath(fmt::format("fan{}.stopped", channel));
}

// ---- The tree's files ----

struct FanFiles {
  int channel = 0;
  std::string input, pwm, enable;
};

struct DriveFiles {
  std::string name;
  // Kept in memory as the template for every later answer, so each rewrite starts from the text
  // found at the start rather than from the previous rewrite.
  std::string report;  // the stand-in smartctl's answer, as found
};

// The files of a tree that the simulator reads or replaces, found once at the start.
struct ApplianceFiles {
  std::string packageInput;
  std::vector<std::string> coreInputs;  // by core number
  std::string boardZoneInput;
  std::string powerLimit;  // the package zone's long-term limit
  std::string energy;      // the package zone's energy counter
  std::string maxEnergyRange;
  std::vector<FanFiles> fans;
  std::vector<DriveFiles> drives;
};

// Turns a failed read into nullopt, so callers can fall back to a default or an earlier value
// where an exception would end the run.
std::optional<std::string> readTree(const TreeBuilder& tree, std::string_view path) {
  try {
    return tree.readFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A number in a file the daemon may be writing at this moment: nullopt while it is unreadable.
std::optional<int64_t> readNumber(const TreeBuilder& tree, std::string_view path) {
  const std::optional<std::string> text = readTree(tree, path);
  if (!text) {
    return std::nullopt;
  }
  auto value = zel::base::parseInt64(zel::base::trimSpace(*text));
  return value ? std::optional(*value) : std::nullopt;
}

// The names in a directory, sorted, because directory iteration has no defined order and the first
// match matters to some callers. The order is by character, so "hwmon10" comes before "hwmon2".
// Passing the error code makes a directory that cannot be opened give an empty list instead of an
// exception.
std::vector<std::string> entryNames(const TreeBuilder& tree, std::string_view dir) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree.path(dir), missing)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Recognizes each hwmon directory by the content of its name file, not by its number. Only paths
// are collected here; findFiles decides afterwards whether enough was found.
void findSensorsAndFans(const TreeBuilder& tree, ApplianceFiles& files) {
  for (const std::string& hwmon : entryNames(tree, "/sys/class/hwmon")) {
    const std::string dir = "/sys/class/hwmon/" + hwmon;
    const std::string name(zel::base::trimSpace(readTree(tree, dir + "/name").value_or("")));
    if (name == "acpitz") {
      files.boardZoneInput = dir + "/temp1_input";
    } else if (name == "coretemp") {
      for (const std::string& entry : entryNames(tree, dir)) {
        if (!entry.starts_with("temp") || !entry.ends_with("_label")) {
          continue;
        }
        // Dropping the six characters of "_label" leads from a label to its reading: "temp2_label"
        // becomes "temp2" and then "temp2_input".
        const std::string input =
            fmt::format("{}/{}_input", dir, entry.substr(0, entry.size() - 6));
        const std::string label(
            zel::base::trimSpace(readTree(tree, dir + "/" + entry).value_or("")));
        if (label.starts_with("Package")) {
          files.packageInput = input;
        } else if (label.starts_with("Core ")) {
          const auto core = zel::base::parseInt64(std::string_view(label).substr(5));
          if (core && *core >= 0) {
            // The core's number is used as the index, so "Core 4" grows the list to at least five
            // entries. Numbers without a sensor leave empty strings behind, which findFiles
            // removes. The max keeps a lower core that is listed later from shrinking the list.
            files.coreInputs.resize(std::max(files.coreInputs.size(), size_t(*core) + 1));
            files.coreInputs[size_t(*core)] = input;
          }
        }
      }
    } else if (name == "it87" || name.starts_with("it8")) {
      for (const std::string& entry : entryNames(tree, dir)) {
        if (!entry.starts_with("fan") || !entry.ends_with("_input")) {
          continue;
        }
        // Cuts the number out from between "fan" and "_input": "fan2_input" has 10 characters, and
        // 10 - 3 - 6 leaves 1, the "2". An entry with anything but a number there fails to parse
        // and is passed over.
        const auto channel = zel::base::parseInt64(std::string_view(entry).substr(
            3, entry.size() - 3 - std::string_view("_input").size()));
        if (channel && *channel > 0) {
          files.fans.push_back({.channel = static_cast<int>(*channel),
                                .input = dir + "/" + entry,
                                .pwm = fmt::format("{}/pwm{}", dir, *channel),
                                .enable = fmt::format("{}/pwm{}_enable", dir, *channel)});
        }
      }
    }
  }
}

ApplianceFiles findFiles(const TreeBuilder& tree) {
  ApplianceFiles files;
  findSensorsAndFans(tree, files);
  // Closes the gaps left by missing core numbers, since write() would otherwise use an empty path.
  // From here on the index is a position, not a core number: cores 0, 4 and 8 become 0, 1 and 2.
  std::erase(files.coreInputs, std::string());
  for (const std::string& zone : entryNames(tree, "/sys/class/powercap")) {
    const std::string dir = "/sys/class/powercap/" + zone;
    // No trimming is needed for a prefix test. The first matching zone in name order is taken and
    // the search ends there. Without a match the energy paths stay empty, which counterOf() and
    // write() check for.
    if (readTree(tree, dir + "/name").value_or("").starts_with("package")) {
      files.powerLimit = dir + "/constraint_0_power_limit_uw";
      files.energy = dir + "/energy_uj";
      files.maxEnergyRange = dir + "/max_energy_range_uj";
      break;
    }
  }
  constexpr std::string_view kReportSuffix = ".smartctl.json";
  for (const std::string& entry : entryNames(tree, "/dev")) {
    if (!entry.ends_with(kReportSuffix)) {
      continue;
    }
    const std::string name = entry.substr(0, entry.size() - kReportSuffix.size());
    // A drive counts only if it has both a report under /dev and a stat file under
    // /sys/class/block, because the simulator updates the two together.
    if (fs::exists(tree.path("/sys/class/block/" + name + "/stat"))) {
      files.drives.push_back(
          {.name = name, .report = readTree(tree, "/dev/" + entry).value_or("")});
    }
  }
  // The package sensor and at least one fan are required; write() uses the package path without
  // checking it. Cores, board zone, energy counter and drives may be absent.
  if (files.packageInput.empty() || files.fans.empty()) {
    throw std::runtime_error(fmt::format(
        "{} has no coretemp package sensor or no it87 fans: not a tree written by zel-mktree",
        tree.root().string()));
  }
  return files;
}

// ---- Running ----

// The tenth field of a block device's stat file.
uint64_t ioTicksOf(std::string_view stat) {
  const std::vector<std::string_view> fields = zel::base::splitFields(stat);
  if (fields.size() < 10) {
    return 0;
  }
  auto ticks = zel::base::parseInt64(fields[9]);
  return ticks && *ticks > 0 ? static_cast<uint64_t>(*ticks) : 0;
}

// The stand-in's answer with the drive's temperature in it, or nullopt for a report that is
// not a JSON object (left as it is).
std::optional<std::string> reportAt(std::string_view report, int celsius) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(report, ec);
  if (ec || !doc.is_object()) {
    return std::nullopt;
  }
  boost::json::object& root = doc.as_object();
  // operator[] inserts a null under a missing key, and the check below turns that, or any other
  // value that is not an object, into an empty object. A report without a temperature therefore
  // gains one.
  boost::json::value& temperature = root["temperature"];
  if (!temperature.is_object()) {
    temperature.emplace_object();
  }
  temperature.as_object()["current"] = celsius;
  // This field is updated only where the report already has it, so a report without the NVMe log
  // does not grow one. Where it exists, it is kept equal to "current".
  if (auto* nvme = root.if_contains("nvme_smart_health_information_log");
      nvme != nullptr && nvme->is_object() && nvme->as_object().contains("temperature")) {
    nvme->as_object()["temperature"] = celsius;
  }
  return boost::json::serialize(doc);
}

// "temperature" → "current" of a stand-in answer.
std::optional<double> reportedCelsius(std::string_view report) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(report, ec);
  const boost::json::object* root = ec ? nullptr : doc.if_object();
  const boost::json::value* temperature = root ? root->if_contains("temperature") : nullptr;
  const boost::json::value* current = temperature && temperature->is_object()
                                          ? temperature->as_object().if_contains("current")
                                          : nullptr;
  if (current == nullptr || !current->is_number()) {
    return std::nullopt;
  }
  return current->to_number<double>(ec);
}

class Simulator {
 public:
  // files_ is initialized from tree_, which works because tree_ is declared first; members are
  // initialized in the order of their declaration. A tree that lacks the required sensors makes
  // this throw.
  explicit Simulator(const fs::path& dir) : tree_(dir), files_(findFiles(tree_)) {}

  // Gathers the model's starting state from the tree, so a new run carries on from the values an
  // earlier one left. Unreadable readings get defaults, such as 50'000 millidegrees, which is 50
  // °C, for the package. It is not a pure read: fittedFans() and chooseSleeper() may write their
  // findings into the control directory. The drives keep the order of files_.drives, which write()
  // relies on.
  sim::FoundAppliance asFound() {
    sim::FoundAppliance found{
        .packageC =
            static_cast<double>(readNumber(tree_, files_.packageInput).value_or(50'000)) / 1000,
        .energyUJ = counterOf(files_.energy),
        .maxEnergyRangeUJ = counterOf(files_.maxEnergyRange),
        .cpuFanChannel = channelOf(zel::testing::kFanIdCpu),
        .chassisFanChannel = channelOf(zel::testing::kFanIdChassis),
        .fans = {},
        .drives = {}};
    const std::vector<int> fitted = fittedFans();
    for (const FanFiles& fan : files_.fans) {
      found.fans.push_back({.channel = fan.channel,
                            .rpm = static_cast<double>(readNumber(tree_, fan.input).value_or(0)),
                            .fitted = std::ranges::find(fitted, fan.channel) != fitted.end()});
    }
    const std::string sleeper = chooseSleeper();
    for (const DriveFiles& drive : files_.drives) {
      found.drives.push_back(
          {.name = drive.name,
           .celsius = reportedCelsius(drive.report).value_or(35),
           .ioTicks = ioTicksOf(readTree(tree_, blockStat(drive.name)).value_or("")),
           .sleeper = drive.name == sleeper,
           .asleep = fs::exists(tree_.path(standbyMarker(drive.name)))});
    }
    return found;
  }

  // A non-negative counter of the tree; 0 when it is missing or unreadable.
  uint64_t counterOf(const std::string& path) const {
    const std::optional<int64_t> value = path.empty() ? std::nullopt : readNumber(tree_, path);
    return value && *value > 0 ? static_cast<uint64_t>(*value) : 0;
  }

  // Reads what the daemon and the operator want for the next step. The power limit and the fan
  // settings are remembered across calls, so a file caught unreadable keeps its last good value
  // instead of jerking the model. The operator's wishes are not remembered: removing a control
  // file takes effect at the next call.
  sim::Inputs inputs() {
    sim::Inputs in;
    if (auto limit = readNumber(tree_, files_.powerLimit)) {
      // The file holds microwatts: 15000000 becomes 15 W.
      lastPL1Watts_ = static_cast<double>(*limit) / 1e6;
    }
    in.pl1Watts = lastPL1Watts_;
    for (const FanFiles& fan : files_.fans) {
      // operator[] creates the entry on first use with FanControl's defaults, duty 0 in automatic
      // mode. Those stand until the first successful read, and every channel has an entry in the
      // map handed to the model.
      sim::FanControl& control = lastControls_[fan.channel];
      control.pwm = readNumber(tree_, fan.pwm).value_or(control.pwm);
      control.mode = readNumber(tree_, fan.enable).value_or(control.mode);
      if (fs::exists(tree_.path(stoppedMarker(fan.channel)))) {
        in.stoppedFans.push_back(fan.channel);
      }
    }
    in.fans = lastControls_;
    if (auto heat = readTree(tree_, controlPath("heat"))) {
      in.heatC = parseNumber(zel::base::trimSpace(*heat));
    }
    in.frontDisksAsleep = fs::exists(tree_.path(controlPath("front-disks-asleep")));
    return in;
  }

  // Brings the tree into line with the model, to be called after step(). Sensor files go through
  // replace(), which skips unchanged content. The stat line and the standby markers have their own
  // checks below.
  void write(const sim::Model& model) {
    replace(files_.packageInput, model.packageMilliC());
    if (!files_.energy.empty()) {
      replace(files_.energy, fmt::format("{}\n", model.energyUJ()));
    }
    for (size_t core = 0; core < files_.coreInputs.size(); ++core) {
      replace(files_.coreInputs[core], model.coreMilliC(core));
    }
    if (!files_.boardZoneInput.empty()) {
      replace(files_.boardZoneInput, model.boardZoneMilliC());
    }
    for (const FanFiles& fan : files_.fans) {
      replace(fan.input, model.fanRpm(fan.channel));
    }
    const std::vector<sim::DriveReading> drives = model.drives();
    for (size_t i = 0; i < drives.size(); ++i) {
      // The same index serves both lists, since asFound() passed the drives on in this order and
      // the model keeps it. Sorting or filtering either list would put one drive's temperature
      // into another's report.
      const sim::DriveReading& drive = drives[i];
      if (std::optional<std::string> report = reportAt(files_.drives[i].report, drive.celsius)) {
        replace("/dev/" + drive.name + ".smartctl.json", *report);
      }
      // The tree builder writes the whole stat line; only io_ticks moves.
      if (std::string& ticks = written_[blockStat(drive.name)];
          ticks != std::to_string(drive.ioTicks)) {
        tree_.blockStat(drive.name, drive.ioTicks);
        ticks = std::to_string(drive.ioTicks);
      }
      const std::string marker = standbyMarker(drive.name);
      // The marker is compared with the file system rather than with written_, because a marker
      // may already be in the tree when the run starts. It is touched only when the drive's state
      // differs from it.
      if (drive.asleep && !fs::exists(tree_.path(marker))) {
        tree_.writeFile(marker, "");
      } else if (!drive.asleep && fs::exists(tree_.path(marker))) {
        tree_.remove(marker);
      }
    }
  }

 private:
  static std::string blockStat(std::string_view name) {
    return fmt::format("/sys/class/block/{}/stat", name);
  }
  static std::string standbyMarker(std::string_view name) {
    return fmt::format("/dev/{}.standby", name);
  }

  // The channels with a fan on their header: those turning when the simulator first ran on the
  // tree, remembered, since a fan stopped by a command reads 0 just as an empty header does.
  std::vector<int> fittedFans() {
    const std::string remembered = controlPath("fitted-fans");
    std::vector<int> channels;
    // Once the list exists it is final, even if it names no fan: later runs do not look at the
    // speeds again.
    if (const std::optional<std::string> text = readTree(tree_, remembered)) {
      for (std::string_view field : zel::base::splitFields(*text)) {
        if (auto channel = zel::base::parseInt64(field)) {
          channels.push_back(static_cast<int>(*channel));
        }
      }
      return channels;
    }
    std::string text;
    for (const FanFiles& fan : files_.fans) {
      // A stop marker counts as a fan too, since a fan stopped before the first run already reads
      // 0. With fan2 at 1200, fan3 at 0 and no markers, the list is just "2".
      if (readNumber(tree_, fan.input).value_or(0) > 0 ||
          fs::exists(tree_.path(stoppedMarker(fan.channel)))) {
        channels.push_back(fan.channel);
        text += fmt::format("{}\n", fan.channel);
      }
    }
    tree_.writeFile(remembered, text);
    return channels;
  }

  // The drive that spins down in turn: the one asleep at the start, remembered for later runs
  // that find it awake.
  std::string chooseSleeper() {
    const std::string remembered = controlPath("sleeper");
    for (const DriveFiles& drive : files_.drives) {
      if (fs::exists(tree_.path(standbyMarker(drive.name)))) {
        tree_.writeFile(remembered, drive.name + "\n");
        return drive.name;
      }
    }
    return std::string(zel::base::trimSpace(readTree(tree_, remembered).value_or("")));
  }

  void replace(const std::string& path, int64_t value) {
    replace(path, fmt::format("{}\n", value));
  }
  // Writes only what changed, so an idle tree costs next to nothing.
  void replace(const std::string& path, const std::string& content) {
    std::string& last = written_[path];
    if (last != content) {
      tree_.writeFile(path, content);
      last = content;
    }
  }

  TreeBuilder tree_;
  ApplianceFiles files_;
  double lastPL1Watts_ = 6;
  std::map<int, sim::FanControl> lastControls_;
  std::map<std::string, std::string> written_;
};

struct RunArguments {
  fs::path dir;
  std::optional<double> seconds;
  double tick = 1;
};

// Gives nullopt for anything it does not understand, and run() answers all such cases with one
// message. The directory may stand before, between or after the options.
std::optional<RunArguments> parseRunArguments(std::span<char*> args) {
  RunArguments parsed;
  bool haveDir = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-")) {
      if (haveDir) {
        return std::nullopt;
      }
      parsed.dir = arg;
      haveDir = true;
      continue;
    }
    // One dash or two are accepted, and the value may follow "=" or be the next argument: "-tick
    // 2" and "--tick=2" mean the same.
    std::string_view flag = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string_view value;
    if (const size_t eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the value, so it is not taken for the directory on the next turn. An
      // option at the very end keeps an empty value, which parseNumber() rejects.
      value = args[++i];
    }
    const std::optional<double> number = parseNumber(value);
    if (!number || !(*number > 0)) {
      return std::nullopt;
    }
    if (flag == "seconds") {
      parsed.seconds = *number;
    } else if (flag == "tick" && *number <= 60) {
      // A tick above 60 falls through to the rejection below, just as an unknown option does.
      parsed.tick = *number;
    } else {
      return std::nullopt;
    }
  }
  // The second test catches an empty argument, which counts as a directory given but names none.
  if (!haveDir || parsed.dir.empty()) {
    return std::nullopt;
  }
  return parsed;
}

// Sets up the simulator and the model once, then repeats read, step, write and wait. A failed
// write is not handled here: the exception ends the run and main reports it.
int run(std::span<char*> args) {
  const std::optional<RunArguments> parsed = parseRunArguments(args);
  if (!parsed) {
    return usageError("run takes <dir> [--seconds N] [--tick S], both numbers above 0");
  }
  // Done before any file is touched, so that a stop signal is collected at the wait in the loop
  // rather than cutting into a tick.
  const sigset_t stops = zel::tools::blockStopSignals();
  Simulator simulator(parsed->dir);
  const zel::base::Clock& clock = zel::base::systemClock();
  sim::Model model(simulator.asFound(), clock);
  // Without --seconds, until a signal.
  const zel::base::Clock::Instant end =
      parsed->seconds ? clock.monotonic() + std::chrono::duration_cast<zel::base::Clock::Duration>(
                                                sim::Seconds(*parsed->seconds))
                      : zel::base::Clock::Instant::max();
  fmt::print("zel-sim: simulating {} every {} s\n", parsed->dir.string(), parsed->tick);
  std::fflush(stdout);
  for (;;) {
    // Inputs come first so the step works with the latest settings, and the write follows so the
    // daemon sees their effect in the same tick. Hardly any time has passed at the first turn, so
    // it writes roughly the state that was found.
    model.step(simulator.inputs());
    simulator.write(model);
    const sim::Seconds left = end - clock.monotonic();
    if (left <= sim::Seconds::zero()) {
      return 0;
    }
    // The last wait is cut short to end on time: with 5 seconds and a tick of 2, the steps fall at
    // about 0, 2, 4 and 5. The end is checked after the write, so the final state reaches the
    // tree. Without a limit the time left is enormous and the tick always wins.
    const double wait = std::min(parsed->tick, left.count());
    if (zel::tools::waitOrSignal(stops, wait)) {
      return 0;
    }
  }
}

// ---- Commands for a second terminal ----

// The tree, checked to be one the simulator can run.
std::optional<TreeBuilder> treeAt(std::string_view dir) {
  if (!fs::is_regular_file(fs::path(dir) / "dev/port")) {
    return std::nullopt;
  }
  return TreeBuilder(fs::path(dir));
}

int fanCommand(std::span<char*> args) {
  if (args.size() != 3) {
    return usageError("fan takes <dir> <n> stop|start");
  }
  const std::string_view verb = args[2];
  const auto channel = zel::base::parseInt64(args[1]);
  if (verb != "stop" && verb != "start") {
    return usageError(fmt::format("fan takes stop or start, not \"{}\"", verb));
  }
  std::optional<TreeBuilder> tree = treeAt(args[0]);
  if (!tree) {
    return usageError(fmt::format("{} is not a tree written by zel-mktree", args[0]));
  }
  const ApplianceFiles files = findFiles(*tree);
  // A number that did not parse is ruled out first, since the search dereferences it. Finding the
  // channel among the tree's fans also means it fits the int used for the marker below.
  if (!channel || std::ranges::find(files.fans, *channel, &FanFiles::channel) == files.fans.end()) {
    return usageError(fmt::format("the tree has no fan channel \"{}\"", args[1]));
  }
  const std::string marker = stoppedMarker(static_cast<int>(*channel));
  // The fan is not set to 0 here. A running simulator finds the marker at its next tick and lets
  // the fan run down: from 1200 rpm it falls below the tachometer's floor of 200 after about 1.5 s
  // × ln 6, or 2.7 s, and then reads 0. Without a running simulator the marker waits for the next
  // run.
  if (verb == "stop") {
    tree->writeFile(marker, "");
  } else {
    tree->remove(marker);
  }
  fmt::print("fan{} {}\n", *channel, verb == "stop" ? "stopped" : "started");
  return 0;
}

int heatCommand(std::span<char*> args) {
  if (args.size() != 2) {
    return usageError("heat takes <dir> <celsius>|off");
  }
  const std::string_view what = args[1];
  const std::optional<double> celsius = parseNumber(what);
  // "off" is let through first because it is not a number. The model limits the processor's own
  // heating to 100 °C but applies this value after that limit, as a lower bound, so the range
  // above 100 can be reached.
  if (what != "off" && (!celsius || *celsius < 0 || *celsius > kMaxHeatC)) {
    return usageError(
        fmt::format("heat takes degrees from 0 to {} or off, not \"{}\"", kMaxHeatC, what));
  }
  std::optional<TreeBuilder> tree = treeAt(args[0]);
  if (!tree) {
    return usageError(fmt::format("{} is not a tree written by zel-mktree", args[0]));
  }
  // After the check above, a missing number can only mean "off".
  if (celsius) {
    tree->writeFile(controlPath("heat"), fmt::format("{}\n", *celsius));
    fmt::print("the processor is heated toward {} °C\n", *celsius);
  } else {
    tree->remove(controlPath("heat"));
    fmt::print("heating off\n");
  }
  return 0;
}

int disksCommand(std::span<char*> args) {
  if (args.size() != 2) {
    return usageError("disks takes <dir> sleep|wake");
  }
  const std::string_view verb = args[1];
  if (verb != "sleep" && verb != "wake") {
    return usageError(fmt::format("disks takes sleep or wake, not \"{}\"", verb));
  }
  std::optional<TreeBuilder> tree = treeAt(args[0]);
  if (!tree) {
    return usageError(fmt::format("{} is not a tree written by zel-mktree", args[0]));
  }
  // Only a wish is left here; the simulator writes the standby markers at its next tick. The model
  // applies it to drives whose names start with "sd" and leaves the others alone. After "wake" the
  // sleeping drive still follows its own cycle, so it may stay spun down.
  if (verb == "sleep") {
    tree->writeFile(controlPath("front-disks-asleep"), "");
    fmt::print("the front-bay disks spin down\n");
  } else {
    tree->remove(controlPath("front-disks-asleep"));
    fmt::print("the front-bay disks wake\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program's name, which needs argc to be at least 1; with no further arguments the
  // span is empty and the command below becomes an empty text.
  const std::span<char*> args = std::span(argv, static_cast<size_t>(argc)).subspan(1);
  try {
    const std::string_view command = args.empty() ? "" : args[0];
    if (command == "run") {
      return run(args.subspan(1));
    }
    if (command == "fan") {
      return fanCommand(args.subspan(1));
    }
    if (command == "disks") {
      return disksCommand(args.subspan(1));
    }
    if (command == "heat") {
      return heatCommand(args.subspan(1));
    }
    return usageError(command.empty() ? "no command"
                                      : fmt::format("unknown command \"{}\"", command));
  } catch (const std::exception& error) {
    // Failures such as a tree without the needed sensors or a file that cannot be written end here
    // with code 1 and without the usage text, since the command itself was well formed.
    fmt::print(stderr, "zel-sim: {}\n", error.what());
    return 1;
  }
}
