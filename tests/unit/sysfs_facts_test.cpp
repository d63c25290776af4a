// What a Manager keeps of the machine's files between calls: a tree changed under it shows in
// the next status and the next fan cycle, as it would with nothing kept.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "internal/base/strings.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;

// The device directory itself, not its link under /sys/class/powercap. A case that renames this
// directory must also replace that link.
constexpr std::string_view kZone = "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0";

// The tree path of the hwmon class link whose device is named `chip`.
std::string hwmonOf(const testing::TreeBuilder& tree, std::string_view chip) {
  for (const auto& entry : fs::directory_iterator(tree.path("/sys/class/hwmon"))) {
    const std::string link = "/sys/class/hwmon/" + entry.path().filename().string();
    // A name file ends in a newline, so the whole text is compared: chip "it8613" matches
    // "it8613\n". The existence check comes first, so an entry without a name file is passed over
    // and not read.
    if (fs::exists(entry.path() / "name") &&
        tree.readFile(link + "/name") == fmt::format("{}\n", chip)) {
      return link;
    }
  }
  // Records the failure without stopping the test. The caller goes on with an empty path.
  ADD_FAILURE() << "no hwmon device named " << chip;
  return {};
}

// The device directory behind a hwmon class link, as a tree path.
std::string hwmonTarget(const testing::TreeBuilder& tree, const std::string& link) {
  // Both ends are resolved before they are compared. If the temporary directory were itself
  // reached through a symbolic link, an unresolved root would give a relative path that climbs out
  // with "..".
  const fs::path target = fs::canonical(tree.path(link));
  return "/" + fs::relative(target, fs::canonical(tree.root())).string();
}

// Moves the hwmon device named `chip` to the number `number`, as a driver unloaded and loaded
// again does; returns its new class path.
std::string renumberHwmon(testing::TreeBuilder& tree, std::string_view chip, int number) {
  // The old link and its target are both looked up before anything moves, because the link stops
  // resolving once the directory is renamed.
  const std::string link = hwmonOf(tree, chip);
  const std::string dir = hwmonTarget(tree, link);
  // Only the last part of the path changes: a directory ending in hwmon/hwmon2, moved to 7, ends
  // in hwmon/hwmon7. The number must be free, since a rename onto a directory with files in it
  // fails.
  const std::string moved = fmt::format("{}/hwmon{}", fs::path(dir).parent_path().string(), number);
  fs::rename(tree.path(dir), tree.path(moved));
  // The old link now points at nothing. It has to go before the next hwmonOf walks the class
  // directory, leaving one link for the chip.
  tree.remove(link);
  const std::string newLink = fmt::format("/sys/class/hwmon/hwmon{}", number);
  tree.relativeSymlink(newLink, moved);
  return newLink;
}

// Waits until the clock that stamps files has moved on from every file written so far, so that
// what a Manager then keeps by a directory's times is kept before the test changes the tree.
void waitForFileClockTick(const fs::path& dir) {
  // The caller passes the temporary directory that holds the tree root, so the probe never appears
  // inside the simulated tree.
  const fs::path probe = dir / ".clock-probe";
  auto stamp = [&] {
    // The temporary stream closes at the end of this statement, so the byte is written out before
    // the time is read on the next line.
    std::ofstream(probe).put('x');
    return fs::last_write_time(probe);
  };
  const auto first = stamp();
  // One limit for both loops below, about five seconds in all. A failed ASSERT leaves only this
  // helper; the calling test carries on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stamp() == first) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "file times do not advance";
    std::this_thread::yield();
  }
  // Fine-grained file times can run ahead of the coarse clock the kept facts are checked with.
  struct stat probed {};
  ASSERT_EQ(::stat(probe.c_str(), &probed), 0);
  // Seconds and nanoseconds joined into one count to compare with fileClockNanos: 2 s and 5 ns
  // give 2'000'000'005.
  const int64_t written = probed.st_mtim.tv_sec * 1'000'000'000 + probed.st_mtim.tv_nsec;
  // An equal reading is not enough. The clock must be strictly past the last write, or a later
  // change could carry the same time as the files already there.
  while (fileClockNanos() <= written) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file clock does not advance";
    std::this_thread::yield();
  }
  fs::remove(probe);
}

// Gives null both when the status has no fan list and when no fan has this ID. The pointer leads
// into `doc`, so it must not be used after that Status is gone; the tests that pass a temporary
// only compare the result with null.
const FanStatus* fanNamed(const Status& doc, std::string_view id) {
  if (!doc.FanControl.Fans) {
    return nullptr;
  }
  auto found = std::ranges::find(*doc.FanControl.Fans, id, &FanStatus::ID);
  return found == doc.FanControl.Fans->end() ? nullptr : &*found;
}

std::optional<double> temperatureLabelled(const Status& doc, std::string_view label) {
  // A missing list counts as an empty one. value_or returns a vector by value, which the range-for
  // keeps alive until the loop ends.
  for (const Temperature& t : doc.Temperatures.value_or(std::vector<Temperature>{})) {
    if (t.Label == label) {
      return t.Celsius;
    }
  }
  return std::nullopt;
}

// Gives each test its own tree and Manager. The order of the members matters: `tree` is built from
// tmp.path(), so `tmp` must come first, and it is destroyed last. The table test below builds its
// own set for each case and leaves these unused.
class SysfsFactsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  Manager m;

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    // The configuration and state files sit beside the tree root, not in it. No configuration is
    // written here; a test that needs one calls enableFans.
    m.ConfigPath = (tmp.path() / "config.json").string();
    m.StatePath = (tmp.path() / "state/original-power.json").string();
    m.Version = "test";
  }

  // The default configuration with both fans on the processor's curve.
  void enableFans() {
    auto profile = DetectProfile(testing::kModelN100);
    ASSERT_TRUE(profile);
    Config cfg = DefaultConfig(*profile);
    cfg.Fan.Enabled = true;
    // With both fans listed, a fan cycle needs both to be present.
    // AFanThatVanishesFailsTheNextCycle depends on this.
    cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(testing::kFanIdCpu),
                                                 std::string(testing::kFanIdChassis)};
    ASSERT_FALSE(base::writeJSONAtomic(m.ConfigPath, cfg, 0600));
  }
};

// Each row builds a fresh appliance, lets a Manager read it twice, changes the tree and checks the
// third status from the same Manager. Anything kept from the first two reads and not dropped would
// show as the old value.
TEST_F(SysfsFactsTest, TheNextStatusSeesTheChangedTree) {
  struct Case {
    std::string_view name;
    std::function<void(testing::TreeBuilder&)> change;
    std::function<void(const Status&)> check;
  };
  const Case cases[] = {
      {"fan chip renumbered, new speed",
       [](testing::TreeBuilder& t) {
         const std::string link = renumberHwmon(t, "it8613", 7);
         // Written through the new link, so the 1234 checked below has to come by way of hwmon7.
         t.writeFile(link + "/fan2_input", "1234\n");
       },
       [](const Status& doc) {
         const FanStatus* fan = fanNamed(doc, testing::kFanIdCpu);
         ASSERT_NE(fan, nullptr);
         EXPECT_EQ(fan->RPM, 1234);
         EXPECT_TRUE(doc.FanControl.DriverDetected);
       }},
      {"another chip under the fan chip's number",
       [](testing::TreeBuilder& t) {
         const std::string link = hwmonOf(t, "it8613");
         const std::string dir = hwmonTarget(t, link);
         // The directory and link paths are the same before and after; only the contents differ.
         // Facts kept by path alone would still report the old chip.
         t.remove(dir);
         t.remove(link);
         // The same files, but a driver that is not it87.
         t.writeFile(dir + "/name", "nct6775\n");
         for (std::string_view file : {"fan2_input", "pwm2", "pwm2_enable"}) {
           t.writeFile(dir + "/" + std::string(file), "100\n");
         }
         t.relativeSymlink(link, dir);
       },
       [](const Status& doc) {
         EXPECT_FALSE(doc.FanControl.DriverDetected);
         EXPECT_FALSE(doc.FanControl.Fans);
       }},
      {"fan files gone", [](testing::TreeBuilder& t) { t.remove(hwmonOf(t, "it8613") + "/pwm3"); },
       [](const Status& doc) {
         EXPECT_EQ(fanNamed(doc, testing::kFanIdChassis), nullptr);
         EXPECT_NE(fanNamed(doc, testing::kFanIdCpu), nullptr);
       }},
      {"fan channel renumbered on its chip",
       [](testing::TreeBuilder& t) {
         const std::string dir = hwmonTarget(t, hwmonOf(t, "it8613"));
         for (std::string_view suffix : {"_input", "_min"}) {
           // Channel 3 becomes channel 4 within the same chip directory, so the chip's own path
           // and name stay as they were.
           fs::rename(t.path(fmt::format("{}/fan3{}", dir, suffix)),
                      t.path(fmt::format("{}/fan4{}", dir, suffix)));
         }
         fs::rename(t.path(dir + "/pwm3"), t.path(dir + "/pwm4"));
         fs::rename(t.path(dir + "/pwm3_enable"), t.path(dir + "/pwm4_enable"));
       },
       [](const Status& doc) {
         EXPECT_EQ(fanNamed(doc, testing::kFanIdChassis), nullptr);
         // The channel is part of the fan's ID, so a fan that moves from 3 to 4 is gone under its
         // old ID and present under a new one.
         EXPECT_NE(fanNamed(doc, "it8613:it87.2608:fan4"), nullptr);
       }},
      {"sensor added",
       [](testing::TreeBuilder& t) {
         const std::string dir = hwmonOf(t, "coretemp");
         t.writeFile(dir + "/temp9_input", "52000\n");
         t.writeFile(dir + "/temp9_label", "Core 7\n");
       },
       [](const Status& doc) {
         // The file holds thousandths of a degree: 52000 is 52.0.
         EXPECT_EQ(temperatureLabelled(doc, "Core 7"), 52.0);
         EXPECT_EQ(doc.CPUTemperature.CoreSensors, 5);
       }},
      {"sensor chip renumbered, new reading",
       [](testing::TreeBuilder& t) {
         const std::string link = renumberHwmon(t, "coretemp", 9);
         t.writeFile(link + "/temp1_input", "61000\n");
       },
       [](const Status& doc) {
         // One reading must reach two places, the sensor list and the temperature given with fan
         // control: 61000 in the file is 61.0 in both.
         EXPECT_EQ(temperatureLabelled(doc, "Package id 0"), 61.0);
         EXPECT_EQ(doc.FanControl.CPUTemperatureC, 61.0);
       }},
      {"sensor chip gone",
       [](testing::TreeBuilder& t) {
         const std::string link = hwmonOf(t, "coretemp");
         // The target is worked out while the link still resolves, so the directory goes first and
         // the link after it.
         t.remove(hwmonTarget(t, link));
         t.remove(link);
       },
       [](const Status& doc) {
         // The list is expected to be absent, not present and empty.
         EXPECT_FALSE(doc.Temperatures);
         EXPECT_FALSE(doc.CPUTemperature.Available);
       }},
      {"RAPL zone renamed",
       [](testing::TreeBuilder& t) { t.writeFile(std::string(kZone) + "/name", "package-1\n"); },
       [](const Status& doc) {
         ASSERT_TRUE(doc.Packages);
         ASSERT_EQ(doc.Packages->size(), 1U);
         EXPECT_EQ(doc.Packages->front().Name, "package-1");
       }},
      {"RAPL zone renumbered, new limit",
       [](testing::TreeBuilder& t) {
         const std::string moved = "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:5";
         // This leaves the class link for zone 0 pointing at nothing, hence its removal on the
         // next line and a new link for zone 5.
         fs::rename(t.path(kZone), t.path(moved));
         t.remove("/sys/class/powercap/intel-rapl:0");
         t.relativeSymlink("/sys/class/powercap/intel-rapl:5", moved);
         t.writeFile(moved + "/constraint_0_power_limit_uw", "9000000\n");
       },
       [](const Status& doc) {
         ASSERT_TRUE(doc.Packages);
         ASSERT_EQ(doc.Packages->size(), 1U);
         // Limits are stored in microwatts and reported in watts: 9000000 is 9.
         EXPECT_EQ(doc.Packages->front().PL1W, 9);
       }},
      {"short-term constraint gone",
       [](testing::TreeBuilder& t) {
         for (std::string_view suffix : {"name", "power_limit_uw", "max_power_uw"}) {
           t.remove(fmt::format("{}/constraint_1_{}", kZone, suffix));
         }
       },
       [](const Status& doc) {
         ASSERT_TRUE(doc.Packages);
         ASSERT_EQ(doc.Packages->size(), 1U);
         // The long-term limit must survive, which shows that only the missing constraint was
         // dropped and not the whole zone.
         EXPECT_TRUE(doc.Packages->front().HasPL1);
         EXPECT_FALSE(doc.Packages->front().HasPL2);
       }},
      {"short-term constraint renumbered, new limit",
       [](testing::TreeBuilder& t) {
         for (std::string_view suffix : {"name", "power_limit_uw", "max_power_uw"}) {
           // The name file moves along with the values, so the short-term limit has to be found
           // under number 5, where nothing was when the first two statuses were taken.
           fs::rename(t.path(fmt::format("{}/constraint_1_{}", kZone, suffix)),
                      t.path(fmt::format("{}/constraint_5_{}", kZone, suffix)));
         }
         t.writeFile(std::string(kZone) + "/constraint_5_power_limit_uw", "31000000\n");
       },
       [](const Status& doc) {
         ASSERT_TRUE(doc.Packages);
         ASSERT_EQ(doc.Packages->size(), 1U);
         EXPECT_TRUE(doc.Packages->front().HasPL2);
         // 31000000 microwatts are 31 W. The new value shows that the limit was read from
         // constraint 5.
         EXPECT_EQ(doc.Packages->front().PL2W, 31);
       }},
      {"host name edited, same length",
       [](testing::TreeBuilder& t) { t.writeFile("/etc/hostname", "zel-nbs\n"); },
       [](const Status& doc) { EXPECT_EQ(doc.DeviceName, "zel-nbs"); }},
      {"release file gone",
       [](testing::TreeBuilder& t) {
         t.remove("/etc/quorvel-release");
         t.writeFile("/etc/issue", "OS version: other 3\n");
       },
       [](const Status& doc) {
         // Neither expected value appears in the text just written to /etc/issue.
         EXPECT_EQ(doc.OSName, "Debian GNU/Linux");
         EXPECT_EQ(doc.OSVersion, "12");
       }},
      {"release file replaced",
       [](testing::TreeBuilder& t) {
         const fs::path next = t.path("/etc/quorvel-release.next");
         std::ofstream(next) << "VERSION=\"5.2.0\"\n";
         // A rename puts a different file under the old name instead of editing the old one in
         // place. The stream above has already closed, so the new text is complete by then.
         fs::rename(next, t.path("/etc/quorvel-release"));
       },
       [](const Status& doc) { EXPECT_EQ(doc.OSVersion, "5.2.0"); }},
      {"another processor", [](testing::TreeBuilder& t) { t.cpuinfo(testing::kModelN150); },
       [](const Status& doc) {
         EXPECT_EQ(doc.CPUModel, testing::kModelN150);
         EXPECT_EQ(doc.Profile.ID, "n150");
       }},
      {"processor description gone", [](testing::TreeBuilder& t) { t.remove("/proc/cpuinfo"); },
       [](const Status& doc) {
         // Without a processor description the status still comes back, marked unsupported and
         // carrying the read error.
         EXPECT_FALSE(doc.Supported);
         EXPECT_THAT(doc.LastError, ::testing::HasSubstr("read /proc/cpuinfo"));
       }},
      {"platform zone renamed to a package",
       [](testing::TreeBuilder& t) {
         t.writeFile("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/name", "package-1\n");
       },
       [](const Status& doc) {
         ASSERT_TRUE(doc.Packages);
         // The renamed zone now counts as a package beside the first one, so a zone passed over
         // earlier must be looked at again.
         ASSERT_EQ(doc.Packages->size(), 2U);
         EXPECT_EQ(doc.Packages->back().Name, "package-1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path() / "root");
    testing::buildAppliance(t, testing::Board::N100);
    // A new Manager for each case, so nothing kept in one can reach the next.
    Manager mgr;
    mgr.sys.Root = t.root().string();
    mgr.ConfigPath = (dir.path() / "config.json").string();
    mgr.StatePath = (dir.path() / "state/original-power.json").string();
    waitForFileClockTick(dir.path());
    // Twice, so that whatever is kept is kept before the change.
    static_cast<void>(mgr.Status());
    const Status before = mgr.Status();
    // Shows that the starting state is whole, so a check for something missing afterwards really
    // tests the change. A failure here ends the whole test, while an ASSERT inside a check ends
    // only that check.
    ASSERT_TRUE(before.Packages);
    ASSERT_NE(fanNamed(before, testing::kFanIdChassis), nullptr);
    c.change(t);
    c.check(mgr.Status());
  }
}

// Files go and come back under the same names while one Manager watches. There is no wait for the
// file clock here, so several changes may fall within one tick.
TEST_F(SysfsFactsTest, FilesBackInAKnownDirectoryShowAgain) {
  const std::string dir = hwmonOf(tree, "it8613");
  const std::string pwm = tree.readFile(dir + "/pwm3");
  static_cast<void>(m.Status());
  tree.remove(dir + "/pwm3");
  EXPECT_EQ(fanNamed(m.Status(), testing::kFanIdChassis), nullptr);
  tree.writeFile(dir + "/pwm3", pwm);
  EXPECT_NE(fanNamed(m.Status(), testing::kFanIdChassis), nullptr);

  for (std::string_view suffix : {"name", "power_limit_uw", "max_power_uw"}) {
    tree.remove(fmt::format("{}/constraint_1_{}", kZone, suffix));
  }
  EXPECT_FALSE(m.Status().Packages->front().HasPL2);
  // Only the name and the limit come back, not max_power_uw. Those two are enough for the limit to
  // be reported again, 25000000 microwatts as 25 W.
  tree.writeFile(std::string(kZone) + "/constraint_1_name", "short_term\n");
  tree.writeFile(std::string(kZone) + "/constraint_1_power_limit_uw", "25000000\n");
  const Status back = m.Status();
  EXPECT_TRUE(back.Packages->front().HasPL2);
  EXPECT_EQ(back.Packages->front().PL2W, 25);
}

TEST_F(SysfsFactsTest, TheNextFanCycleWritesTheRenumberedChip) {
  enableFans();
  ASSERT_THAT(m.ApplyFanCurrent(), testing::IsOk());
  // A second cycle on the unchanged tree, so the Manager has used whatever it keeps before the
  // chip moves.
  ASSERT_THAT(m.ApplyFanCurrent(), testing::IsOk());
  const std::string link = renumberHwmon(tree, "it8613", 6);
  // Back in automatic mode at the new place, as a reloaded driver starts.
  tree.writeFile(link + "/pwm2_enable", "2\n");
  tree.writeFile(link + "/pwm3_enable", "2\n");
  ASSERT_THAT(m.ApplyFanCurrent(), testing::IsOk());
  // The test itself has just written 2 here, so a 1, manual control, can only come from the last
  // cycle writing at the new path.
  EXPECT_EQ(base::trimSpace(tree.readFile(link + "/pwm2_enable")), "1");
  EXPECT_EQ(base::trimSpace(tree.readFile(link + "/pwm3_enable")), "1");
}

TEST_F(SysfsFactsTest, AFanThatVanishesFailsTheNextCycle) {
  enableFans();
  ASSERT_THAT(m.ApplyFanCurrent(), testing::IsOk());
  const std::string dir = hwmonOf(tree, "it8613");
  // Only the speed file goes; pwm3 stays. The fan must count as missing all the same.
  tree.remove(dir + "/fan3_input");
  // The cycle both reports the missing fan and acts on the one that remains, so the error and the
  // files are each checked below.
  const Error err = m.ApplyFanCurrent();
  EXPECT_THAT(err.message(), ::testing::HasSubstr(fmt::format("configured fan {} was not found",
                                                              testing::kFanIdChassis)));
  EXPECT_EQ(fanNamed(m.Status(), testing::kFanIdChassis), nullptr);
  // The fan still there went to full speed.
  EXPECT_EQ(base::trimSpace(tree.readFile(dir + "/pwm2")), "255");
}

}  // namespace
}  // namespace zel::appliance
