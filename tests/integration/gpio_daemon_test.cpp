// The buttons in the running daemon: holds of 3, 9 and 15 seconds pressed on the tree's port
// device give their log lines, status, tones on the speaker device, LED flashes and actions;
// an administrator script sees its event but not the service manager's variables, is stopped
// at its limit with everything it started, and cannot forge log lines; a missing speaker is
// logged; a port device that goes missing is reported once and polling resumes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/appliance/config.h"
#include "internal/appliance/gpio.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/datagram.h"
#include "tests/support/http_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Button;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSpeaker = "/dev/input/event3";  // behind the by-path link

class GPIODaemonTest : public testing::ServeFixture {
 protected:
  fs::path pidFile = tmp.path() / "script-child.pid";
  fs::path envFile = tmp.path() / "script-env";

  // Buttons on: copy runs the "slow" script after 3 s, logs after 9 s and refreshes the slots
  // after 15 s; the network button prints control characters after 3 s; the rear reset button
  // floods its output after 15 s.
  void writeButtonConfig() {
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.GPIO.Enabled = true;
    cfg.GPIO.Scripts = std::vector<appliance::GPIOScript>{
        {.ID = "slow",
         .Name = "慢脚本",
         // CR LF line ends, as a browser on Windows sends them.
         .Body = fmt::format("env | grep -E '^(ZEL_GPIO_|NOTIFY_|WATCHDOG_|PATH=)' > '{}'\r\n"
                             "(trap '' TERM; sleep 120) &\r\n"
                             "echo $! > '{}'\r\n"
                             "echo waiting\r\n"
                             "sleep 120\r\n",
                             envFile.string(), pidFile.string())},
        {.ID = "flood", .Name = "大量输出", .Body = "head -c 70000 /dev/zero | tr '\\0' a"},
        {.ID = "forge",
         .Name = "伪造",
         .Body = "printf 'first\\n2026/01/01 00:00:00 started version=9.9.9\\n'\n"
                 "printf '\\033[31m红色\\033[0m\\r\\tend\\n'\n"},
    };
    for (appliance::GPIOButtonConfig& button : *cfg.GPIO.Buttons) {
      if (button.ID == "copy") {
        button.Actions = {.Short = "none",
                          .Hold3S = "script:slow",
                          .Hold9S = "log",
                          .Hold15S = "refresh_storage"};
      } else if (button.ID == "network") {
        button.Actions.Hold3S = "script:forge";
      } else if (button.ID == "rear_reset") {
        button.Actions.Hold15S = "script:flood";
      }
    }
    testing::writeText(config, base::jsonFileText(cfg));
  }

  std::unique_ptr<testing::Daemon> startServing(const std::vector<std::string>& environment = {}) {
    auto daemon = start(environment);
    EXPECT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
    return daemon;
  }
  // The first reading of a line counts as released, so a test presses only after it.
  void waitForFirstPoll() {
    ASSERT_TRUE(testing::eventually([&] {
      return status().find(R"("gpio":{"available":true,"enabled":true,"buttons":[)") !=
             std::string::npos;
    })) << status();
  }
  bool logEventually(std::string_view text, std::chrono::milliseconds bound = 20s) {
    return testing::eventually([&] { return logHas(text); }, bound);
  }
  // The tone frequencies written to the speaker device, in order.
  std::vector<int32_t> tones() {
    const std::string events = tree.readFile(std::string(kSpeaker));
    std::vector<int32_t> values;
    for (size_t at = 0; at + 24 <= events.size(); at += 24) {
      EXPECT_EQ(events.substr(at, 16), std::string(16, '\0'));
      EXPECT_EQ(events.substr(at + 16, 4), std::string("\x12\x00\x02\x00", 4));
      int32_t value = 0;
      std::memcpy(&value, events.data() + at + 20, sizeof value);  // little-endian host
      values.push_back(value);
    }
    return values;
  }
};

TEST_F(GPIODaemonTest, HoldsGiveTheirTonesFlashesStatusAndActions) {
  writeButtonConfig();
  auto daemon = startServing();
  ASSERT_NO_FATAL_FAILURE(waitForFirstPoll());
  std::atomic<bool> ledLit = false;
  std::jthread ledWatch([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      ledLit = ledLit || (tree.portByte(testing::kLedPort) & 1) != 0;
      std::this_thread::sleep_for(10ms);
    }
  });

  tree.setButtonPressed(Button::Copy, true);
  tree.setButtonPressed(Button::RearReset, true);
  ASSERT_TRUE(logEventually("gpio hold confirmed button=copy stage=长按 3 秒"));
  EXPECT_TRUE(logEventually("gpio hold confirmed button=rear_reset stage=长按 3 秒"));
  EXPECT_THAT(status(), HasSubstr(R"({"id":"copy","name":"复制按键","port":"0xA04","bit":6,)"
                                  R"("pressed":true,"held_ms":)"));
  EXPECT_TRUE(testing::eventually([&] { return ledLit.load(); })) << "the LED never flashed";
  for (std::string_view stage : {"长按 9 秒", "长按 15 秒"}) {
    for (std::string_view button : {"copy", "rear_reset"}) {
      EXPECT_TRUE(
          logEventually(fmt::format("gpio hold confirmed button={} stage={}", button, stage)))
          << button << " " << stage;
    }
  }
  tree.setButtonPressed(Button::Copy, false);
  tree.setButtonPressed(Button::RearReset, false);

  EXPECT_TRUE(logEventually("gpio event button=copy stage=长按 15 秒 duration="));
  EXPECT_TRUE(logEventually("s action=refresh_storage"));
  EXPECT_TRUE(logEventually("gpio script output button=rear_reset action=script:flood: " +
                            std::string(65536, 'a') + R"(\n[输出已截断])"));
  // Each button keeps its last action; the last event, in button order, is the rear button's.
  EXPECT_THAT(status(), HasSubstr(R"("pressed":false,"last_action":"refresh_storage"})"));
  EXPECT_THAT(status(), HasSubstr(R"("last_event":"后置重置按键 长按 15 秒)"));

  // Two buttons through three stages: 1 + 2 + 3 tones each, every tone silenced, and the LED
  // put back after the last flash.
  EXPECT_TRUE(testing::eventually([&] { return tones().size() == 24; })) << tones().size();
  for (size_t i = 0; i < tones().size(); ++i) {
    EXPECT_EQ(tones()[i], i % 2 == 0 ? 1200 : 0) << i;
  }
  EXPECT_TRUE(testing::eventually([&] { return (tree.portByte(testing::kLedPort) & 1) == 0; }));
  ledWatch.request_stop();

  EXPECT_TRUE(daemon->running());
  EXPECT_FALSE(logHas("gpio action failed"));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
}

TEST_F(GPIODaemonTest, AScriptSeesItsEventAndIsStoppedAtItsLimitWithItsChildren) {
  writeButtonConfig();
  // Started as a service manager starts it; what it is told is for the daemon alone.
  const std::string notifySocket = (tmp.path() / "notify").string();
  testing::DatagramListener manager(notifySocket);
  auto daemon =
      startServing({"NOTIFY_SOCKET=" + notifySocket, "WATCHDOG_USEC=60000000", "WATCHDOG_PID=1"});
  ASSERT_NO_FATAL_FAILURE(waitForFirstPoll());
  // Without a speaker the confirmation is logged as unavailable; the LED still flashes.
  tree.remove(std::string(kSpeaker));
  tree.setButtonPressed(Button::Copy, true);
  ASSERT_TRUE(logEventually("gpio hold confirmed button=copy stage=长按 3 秒"));
  EXPECT_TRUE(logEventually(
      "gpio feedback unavailable button=copy stage=长按 3 秒: gpio feedback is unavailable: "
      "open PC speaker " +
      tree.path(std::string(appliance::gpioSpeakerDevicePath)).string() +
      ": no such file or directory"));
  tree.setButtonPressed(Button::Copy, false);
  ASSERT_TRUE(logEventually("gpio event button=copy stage=长按 3 秒 duration="));

  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidFile); }));
  const std::string env = testing::readText(envFile);
  EXPECT_THAT(env, HasSubstr("ZEL_GPIO_BUTTON_ID=copy\n"));
  EXPECT_THAT(env, HasSubstr("ZEL_GPIO_STAGE=长按 3 秒\n"));
  EXPECT_THAT(env, HasSubstr("ZEL_GPIO_SCRIPT_NAME=慢脚本\n"));
  EXPECT_THAT(env, ::testing::ContainsRegex("ZEL_GPIO_DURATION_MS=[34][0-9][0-9][0-9]\n"));
  for (std::string_view name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
    EXPECT_THAT(env, Not(HasSubstr(name)));
  }
  EXPECT_THAT(env, HasSubstr("PATH=")) << "the rest of the daemon's environment is passed on";

  // Thirty seconds after it started: its output first, then the time-out.
  ASSERT_TRUE(logEventually(
      R"(gpio action failed button=copy action=script:slow: gpio script "慢脚本" timed out after 30s)",
      45s))
      << testing::readText(log);
  const std::string text = testing::readText(log);
  EXPECT_LT(text.find("gpio script output button=copy action=script:slow: waiting"),
            text.find("timed out after 30s"));
  const std::string child = testing::readText(pidFile);
  EXPECT_TRUE(testing::eventually([&] {
    const std::string stat =
        testing::readText("/proc/" + child.substr(0, child.find('\n')) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the script's child outlived its limit";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
}

TEST_F(GPIODaemonTest, AScriptsOutputStaysOnItsOwnLogLine) {
  writeButtonConfig();
  auto daemon = startServing();
  ASSERT_NO_FATAL_FAILURE(waitForFirstPoll());
  tree.setButtonPressed(Button::Network, true);
  ASSERT_TRUE(logEventually("gpio hold confirmed button=network stage=长按 3 秒"));
  tree.setButtonPressed(Button::Network, false);

  ASSERT_TRUE(logEventually(
      R"(gpio script output button=network action=script:forge: first\n2026/01/01 00:00:00 )"
      R"(started version=9.9.9\n\x1b[31m红色\x1b[0m\r\tend)"))
      << testing::readText(log);
  const std::string text = testing::readText(log);
  EXPECT_EQ(text.find("\n2026/01/01 00:00:00 started version=9.9.9"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
}

TEST_F(GPIODaemonTest, AMissingPortDeviceIsReportedOnceAndPollingResumes) {
  writeButtonConfig();
  const std::string port = tree.readFile("/dev/port");
  tree.remove("/dev/port");
  auto daemon = startServing();
  const std::string failure =
      "open " + tree.path("/dev/port").string() + ": no such file or directory";
  EXPECT_TRUE(testing::eventually([&] {
    const std::string text = status();
    return text.find(R"("gpio":{"available":false,"enabled":true,)") != std::string::npos &&
           text.find(R"("last_error":")" + failure + "\"") != std::string::npos;
  })) << status();
  ASSERT_TRUE(logEventually("gpio open failed: " + failure));
  std::this_thread::sleep_for(1s);  // ten more failing ticks
  const std::string text = testing::readText(log);
  EXPECT_EQ(text.find("gpio open failed"), text.rfind("gpio open failed")) << text;

  tree.writeFile("/dev/port", port);
  EXPECT_TRUE(testing::eventually([&] {
    return status().find(R"("gpio":{"available":true,"enabled":true,)") != std::string::npos;
  })) << status();

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
}

}  // namespace
}  // namespace zel
