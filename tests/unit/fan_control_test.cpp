// Fan control against prepared trees: discovery, the channel write protocol against drivers
// that clamp, refuse or take the channel back, the original state, restore and fail-safe, the
// control pass, the cycle and its configuration update, and the fan status.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/appliance/fan.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::HasMessage;
using ::testing::HasSubstr;
using testing::Is;
using ::testing::IsEmpty;
using testing::IsOk;
using Op = testing::FakeFiles::Op;

const std::string kCPUFan(testing::kFanIdCpu);             // fan2: 1850 rpm, duty 110, automatic
const std::string kChassisFan(testing::kFanIdChassis);     // fan3: 1240 rpm, duty 96, automatic
const std::string kEmptyHeader = "it8613:it87.2608:fan1";  // 0 rpm

// Gives each test its own tree laid out as the N100 board, with file access and time going through
// fakes. The order of the members matters: tree, config and fanStateFile are built from tmp, and
// sys is bound to m, so each must be declared after what it uses.
class FanTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  testing::FakeFiles files;
  testing::FakeClock clock;
  Manager m;
  // A reference, so it shows what SetUp assigns to m.sys later; a copy would keep the values from
  // before SetUp.
  const SystemRoot& sys = m.sys;
  fs::path config = tmp.path() / "etc/config.json";
  // The fan functions are given StatePath, the power state's path, and keep their own record under
  // this name in the same directory.
  fs::path fanStateFile = tmp.path() / "var/original-fan-state.json";
  std::string hwmon;  // the it87 device's class path

  // The number of the hwmon directory is not assumed: it is found by discovering the CPU fan and
  // taking the parent of its PWM file. The closing assertion fails the test here if the tree holds
  // no such fan, before the helpers build paths from an empty string.
  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys = {.Root = tree.root().string(), .files = &files, .clock = &clock};
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "var/original-power.json").string();
    for (const FanDevice& fan : DiscoverFans(sys)) {
      if (fan.ID == kCPUFan) {
        hwmon = fs::path(fan.PWMPath).parent_path().string();
      }
    }
    ASSERT_FALSE(hwmon.empty());
  }

  // Discovers afresh on each call, so the device returned reflects the files as they are now,
  // including duty and mode. An unknown id records a failure and yields an empty device, but does
  // not stop the test.
  FanDevice fan(const std::string& id) {
    for (FanDevice& found : DiscoverFans(sys)) {
      if (found.ID == id) {
        return found;
      }
    }
    ADD_FAILURE() << "no fan " << id;
    return {};
  }

  // The channel's files as "duty/mode".
  std::string channel(int n) {
    // A file that cannot be read shows as -1, so a missing channel gives a readable mismatch such
    // as "-1/-1".
    auto pwm = base::readInt(fmt::format("{}/pwm{}", hwmon, n));
    auto mode = base::readInt(fmt::format("{}/pwm{}_enable", hwmon, n));
    return fmt::format("{}/{}", pwm.value_or(-1), mode.value_or(-1));
  }
  // Writes through the tree and not through the fake files, so preparing a channel does not appear
  // among the writes a test checks afterwards.
  void setChannel(int n, int64_t pwm, int64_t mode) {
    tree.writeFile(fmt::format("{}/pwm{}", relativeHwmon(), n), fmt::format("{}\n", pwm));
    tree.writeFile(fmt::format("{}/pwm{}_enable", relativeHwmon(), n), fmt::format("{}\n", mode));
  }
  // hwmon is a full path below the temporary root, while the tree takes paths as seen from inside
  // that root. The prefix is removed lexically, so no link on the way is resolved.
  std::string relativeHwmon() const {
    return "/" + fs::path(hwmon).lexically_relative(tree.root()).string();
  }
  // Sets all matching temperature inputs to one value, so the result does not depend on which
  // sensor is read. The unit is a thousandth of a degree: 62500 is 62.5 °C.
  void setCoreTemps(int64_t milliC) {
    for (const std::string& input : sys.glob("/sys/class/hwmon/hwmon*/temp*_input")) {
      testing::writeText(input, fmt::format("{}\n", milliC));
    }
  }

  // An enabled section with the default curves, which the percentages expected in the tests rest
  // on. The NVMe group is set to an explicit empty list, so no fan follows the NVMe drives unless
  // a test adds one.
  FanConfig section(std::vector<std::string> cpu, std::vector<std::string> hdd = {}) {
    FanConfig fan = DefaultFanConfig();
    fan.Enabled = true;
    fan.CPUFanIDs = std::move(cpu);
    fan.HDDFanIDs = std::move(hdd);
    fan.NVMeFanIDs = std::vector<std::string>{};
    return fan;
  }
  // Puts the section into the file directly, past the checks and fan writes of SaveFanConfig, so
  // that the next ApplyFanCurrent is the first to act on it. The file is loaded or created first
  // to have a whole configuration to edit. A failed assertion in here leaves this helper, not the
  // calling test.
  void storeSection(const FanConfig& fan) {
    ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
    auto cfg = m.LoadConfig();
    ASSERT_THAT(cfg, IsOk());
    cfg->Fan = fan;
    testing::writeText(config, base::jsonFileText(*cfg));
  }
  // A storage status as a completed scan leaves it.
  StorageStatus scanned(std::vector<StorageSlot> slots) {
    return {.Slots = std::move(slots), .UpdatedAt = clock.now()};
  }
  // The fan record holds no processor name of its own. Whether it belongs to this machine is
  // judged by the cpu_model in the power state file, which this writes.
  void powerStateFor(std::string_view model) {
    testing::writeText(m.StatePath, fmt::format(R"({{"version":1,"cpu_model":"{}"}})", model));
  }
};

TEST_F(FanTest, DiscoversTheApplianceChannelsInsideTheTree) {
  const std::vector<FanDevice> fans = DiscoverFans(sys);
  ASSERT_EQ(fans.size(), 3u);
  EXPECT_EQ(fans[0].ID, kEmptyHeader);
  EXPECT_EQ(fans[0].RPM, 0) << "a channel that does not turn is still listed";
  const FanDevice& cpu = fans[1];
  EXPECT_EQ(cpu.ID, kCPUFan);
  EXPECT_EQ(cpu.Name, "it8613");
  EXPECT_EQ(cpu.Channel, 2);
  EXPECT_EQ(cpu.RPM, 1850);
  EXPECT_EQ(cpu.PWM, 110);
  EXPECT_EQ(cpu.Mode, 2);
  // Paths must lie inside the tree, or a test could read and write the fans of the machine it runs
  // on.
  for (const std::string& path : {cpu.InputPath, cpu.PWMPath, cpu.EnablePath}) {
    EXPECT_TRUE(path.starts_with(tree.root().string() + "/")) << path;
  }
  // The ID is kept in the configuration and in the saved state, so it must not depend on where the
  // tree is rooted.
  EXPECT_THAT(cpu.ID, ::testing::Not(HasSubstr(tree.root().string())));
  EXPECT_TRUE(IT87DriverDetected(sys));
}

TEST(FanDiscoveryTest, RecognisesOnlyIT87ChipsAndCompleteChannels) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  const SystemRoot sys{.Root = tmp.path().string()};
  // Both devices have a channel with a turning fan, so it is the chip name that keeps them out:
  // the match is case-sensitive, and nct6775 is not of the family.
  tree.it87({.chip = "IT8613", .device = "it87.a", .fans = {{.channel = 1, .rpm = 900}}});
  tree.it87({.chip = "nct6775", .device = "nct6775.656", .fans = {{.channel = 1, .rpm = 900}}});
  EXPECT_THAT(DiscoverFans(sys), IsEmpty());
  EXPECT_FALSE(IT87DriverDetected(sys));

  // Recognised without any channel.
  tree.it87({.chip = "it87", .device = "it87.b", .fans = {}});
  EXPECT_TRUE(IT87DriverDetected(sys));
  EXPECT_THAT(DiscoverFans(sys), IsEmpty());

  // Six channels are laid out, three of them unusable: 3 has no enable file, and the speed files
  // of 4 and 5 are overwritten below with a word and with nothing. Channels 1, 2 and 10 remain,
  // and the files added by hand make a fourth.
  const std::string dir = tree.it87({.chip = "it8625",
                                     .device = "it87.2608",
                                     .fans = {{.channel = 1, .rpm = 700},
                                              {.channel = 2, .rpm = 700},
                                              {.channel = 10, .rpm = 700},
                                              {.channel = 3, .rpm = 700, .pwmEnable = std::nullopt},
                                              {.channel = 4, .rpm = 700},
                                              {.channel = 5, .rpm = 700}}});
  tree.writeFile(dir + "/fan4_input", "fast\n");
  tree.writeFile(dir + "/fan5_input", "");
  // A zero-padded channel number names pwm6.
  tree.writeFile(dir + "/fan06_input", "800\n");
  // The ID is built from the parsed number, so fan06_input becomes "fan6" and is paired with pwm6
  // and pwm6_enable.
  tree.writeFile(dir + "/pwm6", "128\n");
  tree.writeFile(dir + "/pwm6_enable", "1\n");
  std::vector<std::string> ids;
  for (const FanDevice& fan : DiscoverFans(sys)) {
    ids.push_back(fan.ID);
  }
  // IDs are sorted as text, which is why fan10 comes before fan2.
  EXPECT_THAT(ids, ElementsAre("it8625:it87.2608:fan1", "it8625:it87.2608:fan10",
                               "it8625:it87.2608:fan2", "it8625:it87.2608:fan6"));
}

TEST(FanDiscoveryTest, TellsChipsOfOneNameApartByTheirDevice) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  const SystemRoot sys{.Root = tmp.path().string()};
  tree.it87({.chip = "it8613", .device = "it87.2608", .fans = {{.channel = 1, .rpm = 900}}});
  tree.it87({.chip = "it8613", .device = "it87.2610", .fans = {{.channel = 1, .rpm = 900}}});
  // A virtual hwmon device without a "device" link goes by its own directory name.
  const std::string virtualDir = tree.hwmon("", "it8613");
  tree.writeFile(virtualDir + "/fan1_input", "500\n");
  tree.writeFile(virtualDir + "/pwm1", "0\n");
  tree.writeFile(virtualDir + "/pwm1_enable", "2\n");
  std::vector<std::string> ids;
  for (const FanDevice& fan : DiscoverFans(sys)) {
    ids.push_back(fan.ID);
  }
  // The virtual device was the third one made, and counting from 0 its directory is hwmon2. It
  // sorts first because "hwmon2" precedes "it87" as text.
  EXPECT_THAT(ids,
              ElementsAre("it8613:hwmon2:fan1", "it8613:it87.2608:fan1", "it8613:it87.2610:fan1"));
}

// The mode values are 0 for full speed, 1 for manual and 2 for automatic. 50% becomes duty 128,
// since 255 * 0.5 = 127.5 is rounded up. A channel already at 255 in mode 0 gives what 100% asks
// for, so nothing is written to it.
TEST_F(FanTest, WriteProtocolFollowsTheChannelsMode) {
  struct Case {
    const char* name;
    int64_t pwm, mode;
    int percent;
    std::vector<std::string> writes;
    std::string after;
  } cases[] = {
      {"automatic to 50%", 110, 2, 50, {"pwm2_enable=1", "pwm2=128"}, "128/1"},
      // Leaving full-speed mode sets the duty first, so the fan never jumps to an old value.
      {"full speed to 50%", 255, 0, 50, {"pwm2=128", "pwm2_enable=1", "pwm2=128"}, "128/1"},
      {"already full speed", 255, 0, 100, {}, "255/0"},
      {"manual to full", 200, 1, 100, {"pwm2_enable=1", "pwm2=255"}, "255/1"},
  };
  for (const Case& c : cases) {
    setChannel(2, c.pwm, c.mode);
    // The log is cleared for each case, so the comparison covers the writes of this one call and
    // their order.
    files.clearWrites();
    EXPECT_THAT(setFanPWM(sys, c.percent, fan(kCPUFan)), IsOk()) << c.name;
    EXPECT_EQ(files.writtenNames(), c.writes) << c.name;
    EXPECT_EQ(channel(2), c.after) << c.name;
  }
  EXPECT_THAT(setFanPWM(sys, 101, fan(kCPUFan)), HasMessage("invalid fan PWM percent 101"));
  EXPECT_THAT(setFanPWM(sys, -1, fan(kCPUFan)), HasMessage("invalid fan PWM percent -1"));
}

TEST_F(FanTest, WriteProtocolRefusesWhatTheDriverDidNotKeep) {
  // An overlay fixes what a read of the path returns, whatever was written: the write succeeds,
  // but the value did not stick. setFanPWM can notice this just by reading back each value. The
  // duty's overlay does not touch pwm2_enable, so the first case gets past the mode switch and
  // fails at the duty.
  const std::string pwm = "/pwm2";
  const std::string enable = "/pwm2_enable";
  // A driver that clamps the duty.
  files.overlay(pwm, "100\n");
  EXPECT_THAT(setFanPWM(sys, 50, fan(kCPUFan)),
              HasMessage("write pwm2: kernel returned 100 instead of 128"));
  files.clearInjections();
  // A driver that takes the channel back into automatic mode.
  files.overlay(enable, "2\n");
  EXPECT_THAT(setFanPWM(sys, 50, fan(kCPUFan)),
              HasMessage("switch pwm2 to manual mode: kernel returned 2 instead of 1"));
  files.clearInjections();
  // A driver that refuses the write.
  files.fail(Op::write, pwm, EIO);
  const Error refused = setFanPWM(sys, 50, fan(kCPUFan));
  EXPECT_THAT(refused.message(), ::testing::StartsWith("write pwm2: write "));
  EXPECT_THAT(refused.message(), ::testing::EndsWith(": input/output error"));
  files.clearInjections();
  // The device is looked up before the fault is set, because discovery reads the same mode file
  // and would meet the fault first.
  const FanDevice cpu = fan(kCPUFan);
  files.fail(Op::read, enable, EACCES);
  EXPECT_THAT(setFanPWM(sys, 50, cpu).message(), ::testing::StartsWith("read pwm2 mode: "));
  files.clearInjections();
  // Full duty may be kept in full-speed mode 0, but not handed to automatic control.
  setChannel(2, 200, 1);
  files.overlay(enable, "0\n");
  EXPECT_THAT(setFanPWM(sys, 100, fan(kCPUFan)),
              HasMessage("switch pwm2 to manual mode: kernel returned 0 instead of 1"));
}

TEST_F(FanTest, CapturesEachFanOnceAndKeepsTheFirstValues) {
  ASSERT_THAT(captureOriginalFan(sys, m.StatePath, fan(kCPUFan)), IsOk());
  const std::string first = testing::readText(fanStateFile);
  // The whole text is compared because this is the stored format that later runs read back. The
  // time is the fake clock's start, 1700000000 in Unix seconds.
  EXPECT_EQ(first, R"({
  "version": 1,
  "captured_at": "2023-11-14T22:13:20Z",
  "fans": [
    {
      "id": "it8613:it87.2608:fan2",
      "pwm": 110,
      "mode": 2
    }
  ]
}
)");
  // The record is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(fanStateFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The fan has been driven since: capturing it again changes nothing.
  setChannel(2, 255, 1);
  // Moves the clock so that a rewritten record would give itself away by a later captured_at, even
  // if the fan's values were kept.
  clock.advance(std::chrono::hours(1));
  ASSERT_THAT(captureOriginalFan(sys, m.StatePath, fan(kCPUFan)), IsOk());
  EXPECT_EQ(testing::readText(fanStateFile), first);

  ASSERT_THAT(captureOriginalFan(sys, m.StatePath, fan(kChassisFan)), IsOk());
  auto state = loadFanState(sys, m.StatePath);
  ASSERT_THAT(state, IsOk());
  // Adding a second fan extends the record but keeps the time of the first capture, although the
  // clock is an hour further on.
  EXPECT_EQ(state->CapturedAt, base::Time::fromUnix(1'700'000'000));
  ASSERT_EQ(state->Fans.size(), 2u);
  EXPECT_EQ(state->Fans[1].ID, kChassisFan);
  EXPECT_EQ(state->Fans[1].PWM, 96);
}

// The record holds the only copy of the original values, so capture, restore and fail-safe must
// all refuse one they cannot read, and leave both the file and the fans untouched. An unknown
// field is refused as well, and a missing version counts as version 0.
TEST_F(FanTest, AnUnreadableFanStateIsNeverOverwritten) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"version":1,"captured_at":"2023-11-14T22:13:20Z","fans":[],"extra":1})",
       R"(decode fan state: json: unknown field "extra")"},
      {R"({"version":2,"fans":[]})", "unsupported fan state version 2"},
      {R"({"fans":[]})", "unsupported fan state version 0"},
      {"not json", "decode fan state: "},
  };
  for (const Case& c : cases) {
    testing::writeText(fanStateFile, c.content);
    for (const Error& err :
         {captureOriginalFan(sys, m.StatePath, fan(kCPUFan)), restoreFans(sys, m.StatePath),
          failSafeCapturedFans(sys, m.StatePath)}) {
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.want)) << c.content;
    }
    EXPECT_EQ(testing::readText(fanStateFile), c.content);
    EXPECT_THAT(files.writes(), IsEmpty());
  }
}

TEST_F(FanTest, RestoreGoesThroughManualModeAndCarriesOnPastFailures) {
  // One usable entry among four that fail: a device that is gone, a duty of 256 where 255 is the
  // highest, a mode of 3 where 2 is the highest, and a chip that is gone. Each failure gets its
  // own line, in the order of the record.
  testing::writeText(fanStateFile, R"({"version":1,"captured_at":"2023-11-14T22:13:20Z","fans":[
    {"id":"it8613:it87.2608:fan2","pwm":128,"mode":2},
    {"id":"it8613:it87.9999:fan1","pwm":100,"mode":2},
    {"id":"it8613:it87.2608:fan3","pwm":256,"mode":2},
    {"id":"it8613:it87.2608:fan1","pwm":0,"mode":3},
    {"id":"gone:x:fan1","pwm":1,"mode":1}]})");
  setChannel(2, 200, 1);
  EXPECT_THAT(restoreFans(sys, m.StatePath),
              HasMessage("fan it8613:it87.9999:fan1 is no longer present\n"
                         "saved state for fan it8613:it87.2608:fan3 is invalid\n"
                         "saved state for fan it8613:it87.2608:fan1 is invalid\n"
                         "fan gone:x:fan1 is no longer present"));
  // The saved mode is written last. The duty has to go in while the channel is in manual mode, and
  // automatic control takes over only once 128 has been set.
  EXPECT_THAT(files.writtenNames(), ElementsAre("pwm2_enable=1", "pwm2=128", "pwm2_enable=2"));
  EXPECT_EQ(channel(2), "128/2");
  EXPECT_TRUE(fs::exists(fanStateFile)) << "restoring keeps the record";

  files.clearWrites();
  // Restoring reads the duty back as well. The message goes on after the line break, since the
  // four unusable entries still fail as before.
  files.overlay("/pwm2", "120\n");
  EXPECT_THAT(restoreFans(sys, m.StatePath).message(),
              ::testing::StartsWith("restore fan it8613:it87.2608:fan2 PWM: kernel returned 120 "
                                    "instead of 128\n"));
}

// A missing record is success and not an error, so both functions can be called whether or not a
// fan was ever driven.
TEST_F(FanTest, NothingCapturedMeansNothingToRestoreOrForce) {
  EXPECT_THAT(restoreFans(sys, m.StatePath), IsOk());
  EXPECT_THAT(failSafeCapturedFans(sys, m.StatePath), IsOk());
  EXPECT_THAT(files.writes(), IsEmpty());
}

TEST_F(FanTest, FailSafeForcesEveryCapturedFanAndNoOther) {
  // The saved values play no part here: fan3 goes to manual mode at 255 although 96 in mode 2 was
  // recorded. Fan2 is not in the record and keeps its 110/2, and the entry that is gone is
  // reported without holding up the other.
  testing::writeText(fanStateFile, R"({"version":1,"captured_at":"2023-11-14T22:13:20Z","fans":[
    {"id":"it8613:it87.2608:fan3","pwm":96,"mode":2},
    {"id":"gone:x:fan1","pwm":1,"mode":1}]})");
  EXPECT_THAT(failSafeCapturedFans(sys, m.StatePath),
              HasMessage("fan gone:x:fan1 is no longer present for fail-safe"));
  EXPECT_THAT(files.writtenNames(), ElementsAre("pwm3_enable=1", "pwm3=255"));
  EXPECT_EQ(channel(2), "110/2");
}

TEST_F(FanTest, FanStateFromAnotherProcessorIsNeverUsed) {
  // The tree is built as an N100, so this names a different processor. The fan record itself is
  // valid, which leaves the processor as the one reason to refuse.
  powerStateFor("Intel(R) Core(TM) i3-N305");
  testing::writeText(fanStateFile,
                     R"({"version":1,"fans":[{"id":"it8613:it87.2608:fan2","pwm":1,"mode":1}]})");
  const std::string before = testing::readText(fanStateFile);
  EXPECT_THAT(captureOriginalFan(sys, m.StatePath, fan(kChassisFan)), Is(errCPUModelMismatch));
  EXPECT_THAT(restoreFans(sys, m.StatePath), Is(errCPUModelMismatch));
  EXPECT_THAT(failSafeCapturedFans(sys, m.StatePath), Is(errCPUModelMismatch));
  EXPECT_THAT(files.writes(), IsEmpty());
  EXPECT_EQ(testing::readText(fanStateFile), before);

  // The same power state for this processor lets them through.
  powerStateFor("Intel(R) N100");
  // The record was not changed in between, so this shows that the processor name alone decided the
  // refusals above.
  EXPECT_THAT(restoreFans(sys, m.StatePath), IsOk());
}

TEST_F(FanTest, PassDrivesEachFanFromItsGroupsCurves) {
  fanState state;
  // Fan2 is in both groups and must take the higher of two demands, while fan3 follows the drives
  // alone. Naming two slots keeps front-3 at 60 °C out of the reckoning, and the m2 drive at 70 °C
  // has no fan in its group.
  FanConfig fan = section({kCPUFan}, {kCPUFan, kChassisFan});
  fan.HDDSlotIDs = std::vector<std::string>{"front-1", "front-2"};
  StorageStatus storage =
      scanned({{.ID = "front-1", .Kind = "front", .TemperatureC = 30},
               {.ID = "front-3", .Kind = "front", .TemperatureC = 60},  // not named
               {.ID = "m2-1", .Kind = "m2", .TemperatureC = 70}});
  // CPU at 51 °C asks 67 %; the drives at 30 °C ask 73 %.
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), storage, state), IsOk());
  // The drives' 73% beats the processor's 67%, so both channels get 255 * 0.73 = 186.15, rounded
  // to 186.
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(73)));
  EXPECT_EQ(channel(3), fmt::format("{}/1", percentToPWM(73)));
  // The record keeps the highest demand of the pass together with the processor's temperature, not
  // the temperature that caused the demand.
  EXPECT_EQ(state.lastTarget, 73);
  EXPECT_EQ(state.lastTemp, 51);
  EXPECT_EQ(state.lastApply, clock.now());

  // Hotter processor: the shared fan follows the higher demand, the drive-only fan does not.
  setCoreTemps(62500);
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), storage, state), IsOk());
  // At 62.5 °C the processor asks 78%, now above the drives' 73%. Fan2 gets 199 (198.9 rounded)
  // and fan3 stays at 186.
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(78)));
  EXPECT_EQ(channel(3), fmt::format("{}/1", percentToPWM(73)));

  // A hot drive in a group with fans sends every selected fan to full speed.
  (*storage.Slots)[0].TemperatureC = 86;
  // The groups are now separate, so fan2 reaching 255 can come only from the rule for a hot drive
  // and not from sharing a group with it.
  fan.CPUFanIDs = std::vector<std::string>{kCPUFan};
  fan.HDDFanIDs = std::vector<std::string>{kChassisFan};
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), storage, state), IsOk());
  EXPECT_EQ(channel(2), "255/1");
  EXPECT_EQ(channel(3), "255/1");
  // ... but not when that group has no fans of its own.
  fan.CPUFanIDs = std::vector<std::string>{kCPUFan, kChassisFan};
  // The drive is still at 86 °C, but with no fan in its group it has no say, and fan2 returns to
  // the processor's 78%.
  fan.HDDFanIDs = std::vector<std::string>{};
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), storage, state), IsOk());
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(78)));
}

TEST_F(FanTest, PassRunsFansWithoutATemperatureAtFullSpeed) {
  // Starts at 47 so that the check at the end can tell a value left alone from one reset to 0.
  fanState state{.lastTemp = 47};
  // No processor sensor and no drive temperature: nothing to go by.
  for (const std::string& input : sys.glob("/sys/class/hwmon/hwmon*/temp*_input")) {
    fs::remove(input);
  }
  const FanConfig fan = section({kCPUFan}, {kChassisFan});
  // Both fans are forced and each gets its own line. An empty list from a completed scan is an
  // error here, unlike drives that have not been scanned yet.
  EXPECT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), scanned({}), state),
              HasMessage("no selected temperature source is available for fan "
                         "it8613:it87.2608:fan2; forced to full speed\n"
                         "no selected temperature source is available for fan "
                         "it8613:it87.2608:fan3; forced to full speed"));
  EXPECT_EQ(channel(2), "255/1");
  EXPECT_EQ(channel(3), "255/1");
  EXPECT_EQ(state.lastTemp, 47) << "a failed pass leaves the record as it was";
  EXPECT_EQ(state.lastApply, base::Time());
}

TEST_F(FanTest, PassForcesAFanWhoseWriteFailsAndCapturesBeforeAnyWrite) {
  fanState state;
  const FanConfig fan = section({kCPUFan, kChassisFan});
  files.overlay("/pwm3", "90\n");  // clamps everything below full... and full too
  const Error err = applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), StorageStatus{}, state);
  // Two lines for one fan: the normal write of 67%, which is 171 (170.85 rounded), fails first,
  // and then the attempt to force 255 fails too. Both are reported, so the log shows that the fan
  // may not be at full speed.
  EXPECT_THAT(err.message(),
              ::testing::StartsWith("set fan it8613:it87.2608:fan3 to 67%: write pwm3: kernel "
                                    "returned 90 instead of 171\n"
                                    "write pwm3: kernel returned 90 instead of 255"));
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67))) << "the other fan is driven";
  auto saved = loadFanState(sys, m.StatePath);
  ASSERT_THAT(saved, IsOk());
  // Fan3 is in the record although no write to it held, because the capture comes before the
  // writes.
  EXPECT_EQ(saved->Fans.size(), 2u);

  // A fan that has gone aborts the pass before any write.
  files.clearInjections();
  files.clearWrites();
  // Fan2 is present and listed first, yet it is not written either: all selected fans are looked
  // up before the first one is touched.
  const FanConfig missing = section({kCPUFan, "it8613:it87.2608:fan7"});
  EXPECT_THAT(applyFanPass(sys, m.StatePath, missing, DiscoverFans(sys), StorageStatus{}, state),
              HasMessage("configured fan it8613:it87.2608:fan7 was not found"));
  EXPECT_THAT(files.writes(), IsEmpty());
}

TEST_F(FanTest, SelectedFansMustBePresentAndTurning) {
  FanConfig fan = section({});
  EXPECT_THAT(validateFanConfig(sys, fan),
              HasMessage("at least one fan must be selected when fan control is enabled"));
  fan.CPUFanIDs = std::vector<std::string>{kCPUFan};
  // This header exists but reads 0 rpm, so it is found and then refused, with a different message
  // from that of a missing fan. A fan that does not turn cannot show whether control works.
  fan.HDDFanIDs = std::vector<std::string>{kEmptyHeader};
  EXPECT_THAT(validateFanConfig(sys, fan),
              HasMessage("fan it8613:it87.2608:fan1 reports no valid RPM and cannot be "
                         "controlled safely"));
  fan.HDDFanIDs = std::vector<std::string>{"it8613:it87.2608:fan9"};
  EXPECT_THAT(validateFanConfig(sys, fan),
              HasMessage("configured fan it8613:it87.2608:fan9 was not found"));
  // Switched off, the hardware is not consulted.
  fan.Enabled = false;
  EXPECT_THAT(validateFanConfig(sys, fan), IsOk());
}

TEST_F(FanTest, CycleFailsSafeWhenTheSettingsCannotBeUsed) {
  // The first cycle also captures both fans. The later fail-safe steps depend on that record, as
  // they take their fans from it and not from the configuration.
  storeSection(section({kCPUFan, kChassisFan}));
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));

  // The CPU fan's channel disappears: the cycle refuses the section and forces what remains.
  tree.remove(relativeHwmon() + "/fan2_input");
  // Without its speed file fan2 is no longer discovered. It is therefore named twice, once when
  // the section is checked and once when the fail-safe looks for the captured fans.
  EXPECT_THAT(m.ApplyFanCurrent(),
              HasMessage("configured fan it8613:it87.2608:fan2 was not found\n"
                         "fan it8613:it87.2608:fan2 is no longer present for fail-safe"));
  EXPECT_EQ(channel(3), "255/1");
  EXPECT_THAT(m.Status().LastError,
              HasSubstr("configured fan it8613:it87.2608:fan2 was not found"));

  // An unreadable configuration ends the same way.
  tree.writeFile(relativeHwmon() + "/fan2_input", "1800\n");
  // Fan3 is still at 255 from the cycle before, so it is lowered here to make the check below
  // prove that this cycle forced it.
  setChannel(3, 100, 1);
  testing::writeText(config, "{");
  EXPECT_THAT(m.ApplyFanCurrent().message(), ::testing::StartsWith("decode config: "));
  EXPECT_EQ(channel(2), "255/1");
  EXPECT_EQ(channel(3), "255/1");

  // Fan control switched off in the file, not through a save: the fans still held go back
  // rather than stay at full speed, and the error is gone. After that no fan is written.
  FanConfig off = section({kCPUFan});
  off.Enabled = false;
  // The broken file has to go first, because storeSection loads the configuration if there is one
  // and "{" cannot be decoded.
  fs::remove(config);
  storeSection(off);
  EXPECT_THAT(m.ApplyFanCurrent(), IsOk());
  // Both fans return to their captured values, though the section now names only fan2: what is
  // given back comes from what was held, not from the selection.
  EXPECT_EQ(channel(2), "110/2");
  EXPECT_EQ(channel(3), "96/2");
  EXPECT_EQ(m.Status().FanControl.LastError, "");
  files.clearWrites();
  EXPECT_THAT(m.ApplyFanCurrent(), IsOk());
  EXPECT_THAT(files.writes(), IsEmpty());
}

// A pass that cannot capture a newly selected fan must not leave the fans already held at
// their last duty while the machine heats.
TEST_F(FanTest, ACycleThatCannotCaptureForcesTheFansAlreadyHeld) {
  storeSection(section({kCPUFan}));
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  ASSERT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));

  // The fault hits just the saving of the fan record. Fan2 is already in the copy on disk from the
  // first cycle, so the fail-safe can still find it and force it.
  files.fail(Op::replace, "original-fan-state.json", ENOSPC);
  storeSection(section({kCPUFan, kChassisFan}));
  const Error err = m.ApplyFanCurrent();
  EXPECT_THAT(err.message(), HasSubstr("original-fan-state.json"));
  EXPECT_EQ(channel(2), "255/1");
  // Fan3 has no saved values to go back to, so it must stay under automatic control until it has
  // been captured.
  EXPECT_EQ(channel(3), "96/2") << "a fan never captured is never written";
  EXPECT_EQ(m.Status().FanControl.LastError, err.message());

  // Once the state can be saved, control resumes.
  files.clearInjections();
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));
  EXPECT_EQ(channel(3), fmt::format("{}/1", percentToPWM(67)));
}

TEST_F(FanTest, AFanTakenOutOfEveryGroupIsGivenBackOnce) {
  storeSection(section({kCPUFan, kChassisFan}));
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  // The section changes in the file alone, so the next cycle has to notice by itself that fan3 is
  // held but no longer selected.
  storeSection(section({kCPUFan}));
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  EXPECT_EQ(channel(3), "96/2");
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));
  const Status status = m.Status();
  // Fans may be absent, so it is checked before use. The list is in ID order, which puts fan3 at
  // index 2.
  ASSERT_TRUE(status.FanControl.Fans);
  EXPECT_FALSE((*status.FanControl.Fans)[2].Selected);
  EXPECT_EQ((*status.FanControl.Fans)[2].Mode, 2);

  // Given back, it is left alone by the passes that follow, whatever is done to it.
  setChannel(3, 40, 1);
  // Fan3 was given back by the cycle before. If it were restored on each pass, the 40/1 set by
  // hand would turn into 96/2 again.
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  EXPECT_EQ(channel(3), "40/1");
}

TEST_F(FanTest, CaptureOnAnotherProcessorWritesNoFanAndSkipsTheFailSafe) {
  storeSection(section({kCPUFan}));
  powerStateFor("Intel(R) Core(TM) i3-N305");
  // Capturing is refused, and so is forcing to full speed: a record from another machine cannot
  // say which fans are held here. The fan stays under automatic control.
  EXPECT_THAT(m.ApplyFanCurrent(), Is(errCPUModelMismatch));
  EXPECT_THAT(files.writes(), IsEmpty());
  EXPECT_FALSE(fs::exists(fanStateFile));
  EXPECT_THAT(m.Status().FanControl.LastError,
              ::testing::StartsWith("original state CPU model does not match current CPU"));
}

TEST_F(FanTest, SavingTheSectionActsOnTheFansAtOnce) {
  ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
  const std::string before = testing::readText(config);
  FanConfig bad = section({kCPUFan});
  // Zero lies just below the allowed 1 to 10. The section must be refused before the file is
  // replaced, hence the comparison of the whole text.
  bad.PollSeconds = 0;
  EXPECT_THAT(m.SaveFanConfig(bad), HasMessage("fan poll_seconds must be between 1 and 10"));
  EXPECT_EQ(testing::readText(config), before);

  ASSERT_THAT(m.SaveFanConfig(section({kCPUFan})), IsOk());
  // No cycle is run in between: saving has itself captured the fan and set it to 67%, and
  // switching off below restores it the same way.
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));
  EXPECT_TRUE(m.LoadConfig()->Fan.Enabled);

  FanConfig off = section({kCPUFan});
  off.Enabled = false;
  ASSERT_THAT(m.SaveFanConfig(off), IsOk());
  EXPECT_EQ(channel(2), "110/2") << "switching off gives the fan back";
  EXPECT_EQ(m.lastOutcome().lastError, "");
}

// Spun-down disks report no temperature. They can only have cooled since they last did, so
// their fans follow that reading, or the curve's first point when none was ever seen: quiet at
// night, and no error. A drive that cannot be read still means full speed.
TEST_F(FanTest, SleepingDrivesCountWithTheirLastAwakeTemperature) {
  FanConfig fan = section({}, {kChassisFan});
  fan.HDDSlotIDs = std::vector<std::string>{"front-1", "front-2"};
  // The serial is made from the device name, so another device in the same slot counts as a
  // different disk. A sleeping or unreadable drive is given a temperature of 0.
  const auto drive = [](std::string id, std::string device, double tempC, bool asleep) {
    return StorageSlot{.ID = std::move(id),
                       .Kind = "front",
                       .State = "used",
                       .Activity = asleep ? "sleeping" : "idle",
                       .Device = std::move(device),
                       .Serial = "S-" + device,
                       .TemperatureC = tempC};
  };
  const std::string at30 = fmt::format("{}/1", percentToPWM(73));
  const std::string firstPoint = fmt::format("{}/1", percentToPWM(60));
  fanState state;
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys),
                           scanned({drive("front-1", "/dev/sda", 30, false),
                                    drive("front-2", "/dev/sdb", 27, false)}),
                           state),
              IsOk());
  ASSERT_EQ(channel(3), at30);

  const StorageStatus asleep =
      scanned({drive("front-1", "/dev/sda", 0, true), drive("front-2", "/dev/sdb", 0, true)});
  // The same state is passed again, as it carries the awake readings from one pass to the next.
  // The group follows the warmer of 30 and 27 °C, so fan3 stays at 73%.
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), asleep, state), IsOk());
  EXPECT_EQ(channel(3), at30);
  FanControlStatus status = fanStatus(sys, fan, asleep, state);
  EXPECT_THAT(status.SleepingSources, ElementsAre("hdd"));
  EXPECT_EQ(status.HDDTemperatureC, 30);
  EXPECT_EQ(status.HDDTargetPWMPercent, 73);
  EXPECT_EQ(status.LastError, "");

  // No reading of this disk: the first point.
  struct Unseen {
    const char* why;
    StorageStatus storage;
    fanState memory;
  };
  // Each case is copied, since a pass updates its memory. The second starts with the readings of
  // /dev/sda, but /dev/sdc now sits in front-1 and must not inherit the 30 °C: it gets the first
  // point, 60%, which is duty 153.
  for (Unseen c : {Unseen{"nothing read since the start", asleep, fanState{}},
                   Unseen{"another disk in the slot",
                          scanned({drive("front-1", "/dev/sdc", 0, true)}), state}}) {
    SCOPED_TRACE(c.why);
    ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), c.storage, c.memory),
                IsOk());
    EXPECT_EQ(channel(3), firstPoint);
    status = fanStatus(sys, fan, c.storage, c.memory);
    EXPECT_THAT(status.SleepingSources, ElementsAre("hdd"));
    EXPECT_EQ(status.HDDTargetPWMPercent, 60);
  }

  // Awake but unreadable: nothing to go by.
  EXPECT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys),
                           scanned({drive("front-1", "/dev/sda", 0, false)}), state),
              HasMessage("no selected temperature source is available for fan "
                         "it8613:it87.2608:fan3; forced to full speed"));
  // The state still remembers 30 °C for this very disk, but a remembered reading counts only while
  // the disk sleeps. An awake drive without a temperature may be heating unseen.
  EXPECT_EQ(channel(3), "255/1");
}

// Before the first scan the drives are not yet known: their fans run at full speed, and that
// is no failure. The processor's fans follow their curve meanwhile.
TEST_F(FanTest, DrivesNotYetScannedMeanFullSpeedWithoutAnError) {
  fanState state;
  const FanConfig fan = section({kCPUFan}, {kChassisFan});
  // The manager has not scanned yet, so its storage status differs from a completed scan that
  // found no drives, which would be reported as an error.
  ASSERT_THAT(applyFanPass(sys, m.StatePath, fan, DiscoverFans(sys), m.StorageStatus(), state),
              IsOk());
  EXPECT_EQ(channel(2), fmt::format("{}/1", percentToPWM(67)));
  EXPECT_EQ(channel(3), "255/1");
  EXPECT_EQ(fanStatus(sys, fan, m.StorageStatus(), state).LastError, "");
}

TEST_F(FanTest, StatusShowsTheCurvesAnswerAndEveryChannel) {
  FanConfig fan = section({kCPUFan}, {});
  fan.NVMeFanIDs = std::vector<std::string>{kCPUFan};
  fan.Enabled = false;  // selected fans show as such all the same
  setCoreTemps(62500);
  const StorageStatus storage = scanned({{.ID = "front-1", .Kind = "front", .TemperatureC = 86},
                                         {.ID = "m2-1", .Kind = "m2", .TemperatureC = 30}});
  // The state is empty, so the temperatures and targets below are worked out from the sensors and
  // the storage status, not taken from a pass.
  const FanControlStatus status = fanStatus(sys, fan, storage, fanState{});
  EXPECT_TRUE(status.Available);
  EXPECT_TRUE(status.DriverDetected);
  EXPECT_FALSE(status.Active);
  EXPECT_EQ(status.CPUTemperatureC, 62.5);
  EXPECT_EQ(status.CPUTargetPWMPercent, 78);
  EXPECT_EQ(status.HDDTemperatureC, 86);
  EXPECT_EQ(status.HDDTargetPWMPercent, 100) << "the group's own emergency rule";
  EXPECT_EQ(status.NVMeTargetPWMPercent, 73);
  // The disk figures take the hotter of the two drive groups, 86 over 30 °C. The overall target is
  // the highest of 78, 100 and 73%, and the source names the group behind it. The hdd group counts
  // here although it has no fans, unlike in a control pass.
  EXPECT_EQ(status.DiskTemperatureC, 86);
  EXPECT_EQ(status.DiskTargetPWMPercent, 100);
  EXPECT_EQ(status.TargetPWMPercent, 100);
  EXPECT_EQ(status.ControlSource, "hdd");
  ASSERT_TRUE(status.Fans);
  ASSERT_EQ(status.Fans->size(), 3u);
  const FanStatus& cpu = (*status.Fans)[1];
  EXPECT_EQ(cpu.PWMPercent, 43);  // 110 of 255
  EXPECT_TRUE(cpu.Selected);
  // The fan is in two groups and lists both; the order of the sources is not part of the promise.
  EXPECT_THAT(cpu.ControlSources, ::testing::UnorderedElementsAre("cpu", "nvme"));
  EXPECT_FALSE((*status.Fans)[2].Selected);
  // For a fan in no group the field is left out of the JSON, not written as an empty list.
  EXPECT_THAT(base::json::marshal((*status.Fans)[2]), ::testing::Not(HasSubstr("control_sources")));
}

TEST_F(FanTest, StatusWithoutAProcessorSensorKeepsTheLastPassTemperature) {
  for (const std::string& input : sys.glob("/sys/class/hwmon/hwmon*/temp*_input")) {
    fs::remove(input);
  }
  FanConfig fan = section({kCPUFan});
  const fanState last{.lastError = "earlier", .lastTemp = 47};
  FanControlStatus status = fanStatus(sys, fan, StorageStatus{}, last);
  // The general temperature falls back to the last pass, while the processor's own figure shows 0
  // for no reading. The sensor error is added after the earlier one, so neither hides the other.
  EXPECT_EQ(status.TemperatureC, 47);
  EXPECT_EQ(status.CPUTemperatureC, 0);
  EXPECT_EQ(status.LastError, "earlier; no readable coretemp sensor was found");
  EXPECT_EQ(status.ControlSource, "");
  fan.Enabled = false;
  // With fan control off no sensor is needed, so its absence adds nothing to the error.
  EXPECT_EQ(fanStatus(sys, fan, StorageStatus{}, last).LastError, "earlier");

  // No it87 chip at all.
  tree.remove(relativeHwmon());
  status = fanStatus(sys, FanConfig{}, StorageStatus{}, fanState{});
  EXPECT_FALSE(status.DriverDetected);
  EXPECT_FALSE(status.Available);
  // Without the chip the list is written as null and not as [], which a reader of the JSON has to
  // expect.
  EXPECT_THAT(base::json::marshal(status), HasSubstr(R"("fans":null)"));
}

}  // namespace
}  // namespace zel::appliance
