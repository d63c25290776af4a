// The button loop's ticks on the appliance tree: holds confirmed and released into the queues,
// a full action queue, the port device coming and going, the buttons switched off, a broken
// configuration, and which of those errors reach the log. Ticks are given their times directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/service/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Button;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The poller is built from the Manager, the logger and both queues, so it is declared after them
// and destroyed first. The queues have no consumer here: what the ticks put in stays until a test
// pops it.
class GPIOLoopTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  fs::path logPath = tmp.path() / "daemon.log";
  testing::FakeClock clock;
  appliance::Manager m;
  std::optional<base::Logger> logger;
  GPIOEventQueue feedback{8};
  GPIOEventQueue actions{appliance::gpioActionQueueCapacity};
  std::optional<GPIOPoller> poller;
  // Starts at the fake clock's time but is then moved by run() alone; the clock itself stays where
  // it is.
  base::Clock::Instant now = clock.monotonic();

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys = {.Root = tree.root().string(), .clock = &clock};
    m.ConfigPath = (tmp.path() / "config.json").string();
    m.StatePath = (tmp.path() / "state.json").string();
    auto cfg = m.LoadOrCreateConfig();
    ASSERT_TRUE(cfg);
    cfg->GPIO.Enabled = true;
    // Copy and the other buttons get different 3 s actions, so the action in a log line also shows
    // which button's settings were used.
    for (appliance::GPIOButtonConfig& button : *cfg->GPIO.Buttons) {
      button.Actions.Hold3S = button.ID == "copy" ? "none" : "log";
    }
    ASSERT_THAT(m.SaveGPIOConfig(cfg->GPIO), testing::IsOk());
    auto opened = base::Logger::openFile(logPath.string());
    ASSERT_THAT(opened, testing::IsOk());
    logger = std::move(*opened);
    // Comes last, after the configuration with the buttons switched on has been saved and the log
    // opened.
    poller.emplace(m, *logger, feedback, actions);
  }

  // Ticks every 100 ms for `span`.
  void run(base::Clock::Duration span) {
    // Time moves before each tick, so the first tick is 100 ms after the call and the last is at
    // the end of the span. A span of 250 ms is rounded up to 3 ticks.
    for (const auto end = now + span; now < end;) {
      now += 100ms;
      poller->tick(now);
    }
  }
  // The 300 ms after letting go give the release time to get through the debouncing; without them
  // the hold would still be open when the next one starts.
  void hold(Button button, base::Clock::Duration span) {
    tree.setButtonPressed(button, true);
    run(span);
    tree.setButtonPressed(button, false);
    run(300ms);
  }
  // Goes through the saved file, so the poller learns of the change at its next configuration load
  // and not at once.
  void setEnabled(bool enabled) {
    auto cfg = m.LoadConfig();
    ASSERT_TRUE(cfg);
    cfg->GPIO.Enabled = enabled;
    ASSERT_THAT(m.SaveGPIOConfig(cfg->GPIO), testing::IsOk());
  }
  // The log's messages without their date and time.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::string text = testing::readText(logPath);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // Cuts after the second space, which ends the time. A line with fewer than two spaces is
      // kept whole, because npos + 1 wraps to 0.
      lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
      // A last line without a newline runs to the end of the text, and the loop then stops.
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // Falls back to an empty configuration if the file cannot be loaded, so a broken one does not
  // prevent reading the last error.
  appliance::GPIOStatus status() {
    auto cfg = m.LoadConfig();
    return m.GPIOStatus(cfg ? cfg->GPIO : appliance::GPIOConfig{});
  }
};

TEST_F(GPIOLoopTest, AHoldIsConfirmedWhileHeldAndQueuedForItsActionOnRelease) {
  run(200ms);  // the first readings are the released levels
  tree.setButtonPressed(Button::Copy, true);
  run(3500ms);
  EXPECT_THAT(logLines(), ElementsAre("gpio hold confirmed button=copy stage=长按 3 秒"));
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_TRUE(status().Buttons->front().Pressed);

  tree.setButtonPressed(Button::Copy, false);
  run(300ms);
  EXPECT_THAT(logLines(),
              ElementsAre("gpio hold confirmed button=copy stage=长按 3 秒",
                          "gpio event button=copy stage=长按 3 秒 duration=3.5s action=none"));
  const std::optional<appliance::GPIOEvent> confirmation = feedback.pop({});
  EXPECT_TRUE(appliance::IsFeedback(*confirmation));
  ASSERT_EQ(actions.size(), 1u);
  const std::optional<appliance::GPIOEvent> action = actions.pop({});
  EXPECT_EQ(action->Action, "none");
  EXPECT_EQ(action->Duration, 3500ms);
  // What the metrics report as the button's events.
  ASSERT_EQ(appliance::gpioButtonTable[0].ID, "copy");
  EXPECT_EQ(m.counters.snapshot().buttons[0].events, 1u);
}

TEST_F(GPIOLoopTest, APressLongerThanAnyHoldIsLoggedOnceAndQueuesNoAction) {
  tree.setButtonPressed(Button::Copy, true);  // down while polling starts
  run(200ms);
  tree.setButtonPressed(Button::Copy, false);
  run(40s);
  EXPECT_THAT(logLines(),
              ElementsAre("gpio hold confirmed button=copy stage=长按 3 秒",
                          "gpio hold confirmed button=copy stage=长按 9 秒",
                          "gpio hold confirmed button=copy stage=长按 15 秒",
                          "gpio press ignored button=copy duration=30.1s: longer than any hold, "
                          "its level now counts as released"));
  EXPECT_EQ(actions.size(), 0u);
  EXPECT_FALSE(status().Buttons->front().Pressed);
}

// Nothing empties the action queue, so four holds fill it and the fifth finds no room. The new
// action is the one dropped; the four waiting ones stay.
TEST_F(GPIOLoopTest, AnActionFindingTheQueueFullIsDroppedAndReported) {
  run(200ms);
  for (int i = 0; i < 4; ++i) {
    hold(Button::Network, 3100ms);
  }
  ASSERT_EQ(actions.size(), 4u);
  tree.setButtonPressed(Button::Network, true);
  run(3100ms);
  tree.setButtonPressed(Button::Network, false);
  // The release is seen once the line has been steady for the debounce time.
  for (int i = 0; i < 5 && logLines().back().find("dropped") == std::string::npos; ++i) {
    run(100ms);
  }
  EXPECT_EQ(logLines().back(),
            "gpio action dropped button=network action=log: gpio action queue is full");
  EXPECT_EQ(status().LastError, "gpio action queue is full");
  EXPECT_EQ(actions.size(), 4u);
  run(100ms);  // the next poll clears it; the log line stays
  EXPECT_EQ(status().LastError, "");
}

// Opening is tried again and again during the 2 s, but the same failure is written to the log only
// once. The status keeps showing it until the port opens.
TEST_F(GPIOLoopTest, AMissingPortDeviceIsLoggedOnceAndPollingResumesWhenItReturns) {
  const std::string port = (tree.root() / "dev/port").string();
  const std::string saved = testing::readText(port);
  fs::remove(port);
  run(2s);
  const std::string failure = "open " + port + ": no such file or directory";
  EXPECT_THAT(logLines(), ElementsAre("gpio open failed: " + failure));
  EXPECT_FALSE(poller->portOpen());
  EXPECT_FALSE(status().Available);
  EXPECT_EQ(status().LastError, failure);

  testing::writeText(port, saved);
  run(200ms);
  EXPECT_TRUE(poller->portOpen());
  EXPECT_TRUE(status().Available);
  EXPECT_EQ(status().LastError, "");
}

// The file is cut to 0xA00 bytes, so a read at offset 0xA04 lies past its end and returns EOF. A
// poll that fails like this closes the port, and polling recovers through a fresh open.
TEST_F(GPIOLoopTest, AShortPortDeviceClosesItAndItIsOpenedAgain) {
  const std::string port = (tree.root() / "dev/port").string();
  run(200ms);
  ASSERT_TRUE(poller->portOpen());
  fs::resize_file(port, 0xA00);
  run(1s);
  EXPECT_THAT(logLines(), ElementsAre("gpio poll failed: read GPIO port 0xA04: EOF"));
  EXPECT_FALSE(poller->portOpen());
  tree.portDevice();
  run(200ms);
  EXPECT_TRUE(poller->portOpen());
  EXPECT_TRUE(status().Available);
}

// The button is held while the setting changes, so its pressed state must not remain in the status
// once the port is closed.
TEST_F(GPIOLoopTest, SwitchingTheButtonsOffClosesThePortWithinASecond) {
  run(200ms);
  tree.setButtonPressed(Button::Copy, true);
  run(500ms);
  ASSERT_TRUE(status().Buttons->front().Pressed);
  setEnabled(false);
  run(1s);
  EXPECT_FALSE(poller->portOpen());
  const appliance::GPIOStatus off = status();
  EXPECT_FALSE(off.Enabled);
  // The button list may be absent when the buttons are off, so it is tested before its first entry
  // is read.
  EXPECT_FALSE(off.Buttons && off.Buttons->front().Pressed);
  // Nothing to poll: the loop only wakes for the next configuration load.
  EXPECT_GT(poller->nextWait(now), 100ms);
  EXPECT_LE(poller->nextWait(now), 1s);
}

TEST_F(GPIOLoopTest, AHandEditOfTheFileIsPickedUpAtTheNextLoad) {
  // An hour ahead, the configuration cache trusts the file as soon as it decoded it: only the
  // edited file's identity can tell the loop that it changed.
  testing::FakeClock later(base::Time::fromUnix(base::Time::now().unixSeconds() + 3600));
  m.sys.clock = &later;
  run(1s);
  ASSERT_TRUE(poller->portOpen());
  std::string text = testing::readText(m.ConfigPath);
  const size_t enabled = text.find("\"enabled\": true", text.find("\"gpio\""));
  ASSERT_NE(enabled, std::string::npos);
  text.replace(enabled, std::string_view("\"enabled\": true").size(), "\"enabled\": false");
  // As an editor saves: a new file renamed over the old one.
  const fs::path edited = tmp.path() / "config.json.new";
  testing::writeText(edited, text);
  fs::rename(edited, m.ConfigPath);
  run(1s);
  EXPECT_FALSE(poller->portOpen());
}

TEST_F(GPIOLoopTest, ABrokenConfigurationIsLoggedAtEachLoadWhilePollingGoesOn) {
  run(200ms);
  tree.setButtonPressed(Button::Copy, true);
  testing::writeText(m.ConfigPath, "{");
  run(3500ms);
  // Loads at 1.1, 2.1 and 3.1 s each fail and are logged; the last configuration that loaded
  // still polls, so the hold is confirmed in between.
  const std::vector<std::string> lines = logLines();
  // The lines below are read by index, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("gpio config failed: "));
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
  // The press is first read at 0.3 s, so the 3 s stage is reached at 3.3 s at the earliest, after
  // the third failed load at 3.1 s. That makes the confirmation the last line.
  EXPECT_EQ(lines[3], "gpio hold confirmed button=copy stage=长按 3 秒");
  EXPECT_EQ(feedback.size(), 1u);
}

}  // namespace
}  // namespace zel::service
