// zel-mktree through its built executable: the demo configuration is one the daemon accepts on
// the tree written with it, and pressing a simulated button changes that button's line and
// nothing else, in place.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/fan.h"
#include "internal/appliance/gpio.h"
#include "internal/base/process.h"
#include "tests/support/command.h"
#include "tests/support/daemon.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;

// Adds nothing of its own to the arguments, so each test passes the complete command line. A
// refused command comes back as an exit code and error text for the caller to check.
testing::CommandResult mktree(const std::vector<std::string>& args) {
  return testing::runCommand(ZEL_MKTREE_BINARY, args);
}

// Each board gets a temporary directory of its own, so no tree or configuration is left from the
// board before. The configuration is checked against the tree written in the same run, because the
// power and fan checks take that tree as their system root.
TEST(MktreeConfigTest, DemoConfigurationPassesEveryCheckOfTheDaemonOnItsTree) {
  for (std::string_view board : {"n100", "n150", "n305"}) {
    SCOPED_TRACE(board);
    testing::TempDir tmp;
    // Neither the root nor the etc directory is made here, so the tool has to create both, with
    // any parent directories.
    const fs::path root = tmp.path() / "root";
    const fs::path config = tmp.path() / "etc/config.json";
    auto r = mktree({root.string(), "--board", std::string(board), "--config", config.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const appliance::SystemRoot sys{.Root = root.string()};
    auto loaded = appliance::readConfigFile(sys, config.string());
    ASSERT_THAT(loaded, IsOk());
    // These names refer into loaded, which is why it is checked first and has to stay alive for
    // the rest of the loop body.
    const auto& [cfg, normalised] = *loaded;
    EXPECT_FALSE(normalised) << "the daemon would rewrite the file at its start";
    EXPECT_TRUE(cfg.Fan.Enabled);
    EXPECT_TRUE(cfg.GPIO.Enabled);
    // The apply sequence's checks, in its order; the fans must be found and turning.
    EXPECT_THAT(appliance::validateGlobal(sys, cfg), IsOk());
    EXPECT_THAT(appliance::validateFanConfig(sys, cfg.Fan), IsOk());
    EXPECT_THAT(appliance::validateGPIOConfig(cfg.GPIO), IsOk());
    for (const appliance::GPIOButtonConfig& button : appliance::items(cfg.GPIO.Buttons)) {
      // Only the holds count: a button with an action on Short alone fails, while one with "none",
      // "log", "none" on its three holds passes.
      const appliance::GPIOActions& a = button.Actions;
      EXPECT_TRUE(a.Hold3S != "none" || a.Hold9S != "none" || a.Hold15S != "none")
          << button.ID << " does nothing on any hold";
    }
  }
}

// The script as the button loop runs it, the hold in the environment. Its output is what the
// daemon's log shows.
TEST(MktreeConfigTest, DemoScriptReportsTheButtonStageAndDuration) {
  testing::TempDir tmp;
  const fs::path config = tmp.path() / "config.json";
  auto r = mktree({(tmp.path() / "root").string(), "--config", config.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto loaded = appliance::readConfigFile(appliance::SystemRoot{}, config.string());
  ASSERT_THAT(loaded, IsOk());
  const appliance::GPIOConfig& gpio = loaded->first.GPIO;
  // Taken by value, so nothing here depends on how long the map lives. A configuration without a
  // copy button makes at() throw, which also fails the test.
  const auto copy = appliance::gpioActionMap(gpio).at("copy");
  const std::optional<appliance::GPIOScript> script =
      appliance::gpioScriptForAction(gpio, copy.Hold3S);
  ASSERT_TRUE(script.has_value()) << "copy's 3 s hold runs " << copy.Hold3S;

  // Runs the script as a real process but without a daemon, so the event a hold would produce is
  // built by hand. The script is passed in already looked up, next to the action string that named
  // it.
  const appliance::GPIOActionResult ran =
      appliance::executeGPIOScript(base::osProcesses(), {},
                                   {.ButtonID = "copy",
                                    .Duration = std::chrono::milliseconds(4000),
                                    .Stage = "长按 3 秒",
                                    .Action = copy.Hold3S,
                                    .Script = script,
                                    .Kind = appliance::GPIOEventKind::action},
                                   std::chrono::seconds(30));
  EXPECT_THAT(ran.error, IsOk());
  // An exact match: the stage and the 4000 ms come from the event above, and a line end left on
  // the output would fail it.
  EXPECT_EQ(ran.output, "hello from copy: 长按 3 秒, held 4000 ms");
}

// A port device with every button released and something in the bits around each line.
class MktreePressTest : public ::testing::Test {
 protected:
  // Has to stay declared before tree, which is built from its path; members are initialised in the
  // order of declaration.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};

  void SetUp() override { tree.portDevice(); }

  std::string root() const { return tmp.path().string(); }
  std::string ports() const { return tree.readFile("/dev/port"); }
  // A function that returns a value cannot use ASSERT, so a failed stat is recorded as a test
  // failure and the zeroed struct gives inode 0.
  ino_t portInode() const {
    struct stat st {};
    EXPECT_EQ(::stat(tree.path("/dev/port").c_str(), &st), 0);
    return st.st_ino;
  }
  // Released: the line is pulled up, whatever the other bits of its port hold.
  void releasedWith(const appliance::gpioButtonSpec& button, uint8_t otherBits) {
    // A pressed line reads 0, so released means its bit is set. For bit 6, 0x01 becomes 0x41,
    // while 0xFF stays 0xFF.
    tree.setPortByte(button.Port, static_cast<uint8_t>(otherBits | (1U << button.Bit)));
    // The bytes on both sides get mixed bit patterns, so a write that is too wide or one address
    // off shows up in the comparison of whole images.
    tree.setPortByte(button.Port - 1, 0x5A);
    tree.setPortByte(button.Port + 1, 0xA5);
  }
};

// The first offset where the two port images differ.
std::optional<size_t> firstDifference(const std::string& actual, const std::string& expected) {
  // Images of different size never count as equal. The shorter length is returned without looking
  // at the bytes, so 4 bytes against 6 give 4.
  if (actual.size() != expected.size()) {
    return std::min(actual.size(), expected.size());
  }
  // The sizes are equal from here on, so reaching the end means that no byte differs, reported as
  // nullopt. A failed check then prints one offset instead of two binary images.
  const auto at = std::ranges::mismatch(actual, expected).in1;
  return at == actual.end() ? std::nullopt
                            : std::optional<size_t>(static_cast<size_t>(at - actual.begin()));
}

TEST_F(MktreePressTest, PressAndReleaseChangeOnlyTheButtonsLineInPlace) {
  // The daemon's own table says where each line is. 0x01 beside network's line is the LED on.
  for (const appliance::gpioButtonSpec& button : appliance::gpioButtonTable) {
    // With 0x00 the press leaves the whole byte zero; with 0xFF it must clear one bit and keep the
    // other seven.
    for (uint8_t otherBits : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xFF}}) {
      SCOPED_TRACE(fmt::format("{} with {:#04x}", button.ID, otherBits));
      releasedWith(button, otherBits);
      const std::string released = ports();
      // Read before the first command, so that replacing the file in either press or in the
      // release would be noticed at the end.
      const ino_t inode = portInode();
      std::string pressed = released;
      // The expected image is the released one with a single bit cleared: for bit 6, 0xFF becomes
      // 0xBF.
      pressed[button.Port] = static_cast<char>(pressed[button.Port] & ~(1U << button.Bit));

      auto r = mktree({"press", root(), std::string(button.ID)});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, fmt::format("pressed {}\n", button.ID));
      EXPECT_EQ(firstDifference(ports(), pressed), std::nullopt);
      // A second press leaves it pressed.
      EXPECT_EQ(mktree({"press", root(), std::string(button.ID)}).exitCode, 0);
      EXPECT_EQ(firstDifference(ports(), pressed), std::nullopt);

      // One release undoes two presses, so presses must not be counted.
      r = mktree({"release", root(), std::string(button.ID)});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, fmt::format("released {}\n", button.ID));
      EXPECT_EQ(firstDifference(ports(), released), std::nullopt);
      // The daemon keeps the file open: it must be the same file, never a replacement.
      EXPECT_EQ(portInode(), inode);
    }
  }
}

// The command returns only after its release, so this sees the final state and the output, not the
// line while it is held. The time after "released network after" varies from run to run, hence the
// match on the beginning only.
TEST_F(MktreePressTest, HoldPressesForItsTimeThenReleases) {
  const std::string released = ports();
  auto r = mktree({"hold", root(), "network", "0.2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("holding network for 0.2 s\nreleased network after "));
  EXPECT_EQ(firstDifference(ports(), released), std::nullopt);
}

TEST_F(MktreePressTest, InterruptedHoldStillReleases) {
  const std::string released = ports();
  // The index relies on the order of the table; the check of the ID stops the test if that order
  // changes.
  const appliance::gpioButtonSpec& rear = appliance::gpioButtonTable[2];
  ASSERT_EQ(rear.ID, "rear_reset");
  // Runs in the background, and 600 seconds is far longer than the test waits, so only the signal
  // can end the hold in time.
  testing::Daemon hold(ZEL_MKTREE_BINARY, {"hold", root(), "rear_reset", "600"},
                       tmp.path() / "hold.out");
  // The signal may be sent only once the line is low, or there would be no press to undo. The wait
  // also ends if the process exits early, which the next check then reports with its output.
  EXPECT_TRUE(testing::eventually(
      [&] { return (tree.portByte(rear.Port) & (1U << rear.Bit)) == 0 || !hold.running(); }));
  EXPECT_TRUE(hold.running()) << hold.output();
  hold.signal(SIGINT);
  // 128 + 2 = 130, the status a shell gives for a command ended by SIGINT.
  EXPECT_EQ(hold.wait(std::chrono::seconds(20)), 128 + SIGINT);
  EXPECT_EQ(firstDifference(ports(), released), std::nullopt);
  EXPECT_THAT(hold.output(), HasSubstr("released rear_reset after"));
  EXPECT_THAT(hold.output(), HasSubstr("(interrupted)"));
}

TEST_F(MktreePressTest, UsageErrorsExitTwoWithTheirMessageAndTouchNothing) {
  const std::string missing = (tmp.path() / "missing").string();
  // Button names are matched by exact case. For the seconds, 0 and 3601 lie just outside the
  // range, "4s" has trailing text, and "nan" compares false with both bounds, so it would slip
  // past a check that only asks whether the value is too low or too high.
  const struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"press", root(), "Copy"}, "zel-mktree: unknown button \"Copy\"\n"},
      {{"release", root(), "power"}, "zel-mktree: unknown button \"power\"\n"},
      {{"hold", root(), "", "4"}, "zel-mktree: unknown button \"\"\n"},
      {{"press", missing, "copy"},
       fmt::format("zel-mktree: no port device at {}/dev/port: not a tree written by zel-mktree\n",
                   missing)},
      {{"press", root()}, "zel-mktree: press takes <dir> <button>\n"},
      {{"release", root(), "copy", "4"}, "zel-mktree: release takes <dir> <button>\n"},
      {{"hold", root(), "copy"}, "zel-mktree: hold takes <dir> <button> <seconds>\n"},
      {{"hold", root(), "copy", "0"},
       "zel-mktree: hold takes a number of seconds above 0 and at most 3600, not \"0\"\n"},
      {{"hold", root(), "copy", "4s"},
       "zel-mktree: hold takes a number of seconds above 0 and at most 3600, not \"4s\"\n"},
      {{"hold", root(), "copy", "3601"},
       "zel-mktree: hold takes a number of seconds above 0 and at most 3600, not \"3601\"\n"},
      {{"hold", root(), "copy", "nan"},
       "zel-mktree: hold takes a number of seconds above 0 and at most 3600, not \"nan\"\n"},
  };
  // Taken once and compared once after all cases: a write by any of them is caught, but the
  // failure does not say which case made it.
  const std::string before = ports();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = mktree(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // The specific message has to come first, with the usage text somewhere after it.
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_THAT(r.err, HasSubstr("usage: zel-mktree"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(firstDifference(ports(), before), std::nullopt);
  // The refused press must not create the directory it was pointed at.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace zel
