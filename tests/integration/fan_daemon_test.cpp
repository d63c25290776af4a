// Fan control in the running daemon: fans follow the processor, the emergency rule, the
// fail-safe for a fan that vanishes, the fan endpoint, and the fans given back at the stop and
// by the restore command.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/appliance/config.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tests/support/http_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kCPUFan(testing::kFanIdCpu);          // pwm2: duty 110, automatic
const std::string kChassisFan(testing::kFanIdChassis);  // pwm3: duty 96, automatic

class FanDaemonTest : public testing::ServeFixture {
 protected:
  std::string it87;  // tree path of the it87 hwmon directory

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    it87 = it87Dir();
    ASSERT_FALSE(it87.empty());
  }

  // The stored document with fan control on at a one-second poll.
  void writeFanConfig(std::vector<std::string> cpuFans, std::vector<std::string> hddFans = {}) {
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::move(cpuFans);
    cfg.Fan.HDDFanIDs = std::move(hddFans);
    testing::writeText(config, base::jsonFileText(cfg));
  }

  bool channelBecomes(int n, std::string_view want) {
    return testing::eventually([&] { return channel(n) == want; });
  }
};

TEST_F(FanDaemonTest, FansFollowTheProcessorFailSafeAndAreGivenBack) {
  writeFanConfig({kCPUFan, kChassisFan});
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  // 51 °C on the default curve: 67 %.
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_TRUE(channelBecomes(3, "171/1")) << channel(3);
  // The group that leads depends on whether the first drive scan has finished; only the
  // processor's own target is fixed here.
  EXPECT_THAT(status(), HasSubstr(R"("cpu_target_pwm_percent":67,)"));

  setProcessorMilliC(75000);  // 93 %
  EXPECT_TRUE(channelBecomes(2, "237/1")) << channel(2);
  setProcessorMilliC(90000);  // past the emergency temperature
  EXPECT_TRUE(channelBecomes(2, "255/1")) << channel(2);
  setProcessorMilliC(51000);
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);

  // The chassis fan's tachometer disappears: the cycle refuses the section and the fail-safe
  // forces the fans that are left.
  const std::string input = it87 + "/fan3_input";
  const std::string rpm = tree.readFile(input);
  tree.remove(input);
  const std::string missing = "configured fan " + kChassisFan + " was not found";
  EXPECT_TRUE(channelBecomes(2, "255/1")) << channel(2);
  EXPECT_TRUE(testing::eventually([&] { return status().find(missing) != std::string::npos; }));
  EXPECT_TRUE(testing::eventually([&] { return logHas("fan control failed: " + missing); }));
  EXPECT_TRUE(daemon->running());

  // Back again: control resumes and the error clears.
  tree.writeFile(input, rpm);
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_TRUE(testing::eventually([&] { return status().find(missing) == std::string::npos; }));

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_EQ(channel(2), "110/2");
  EXPECT_EQ(channel(3), "96/2");
  EXPECT_THAT(testing::readText(state.parent_path() / "original-fan-state.json"),
              HasSubstr(R"("id": ")" + kCPUFan + R"(",)" + "\n      \"pwm\": 110,"));
}

// The page is not the only way to change the file: a fan left out of every group, or fan
// control gone with the file itself, must not leave a fan at its last duty.
TEST_F(FanDaemonTest, FansLeftOutInTheFileOrWithItAreGivenBack) {
  writeFanConfig({kCPUFan, kChassisFan});
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  EXPECT_TRUE(channelBecomes(3, "171/1")) << channel(3);

  writeFanConfig({kCPUFan});
  EXPECT_TRUE(channelBecomes(3, "96/2")) << channel(3);
  // Each pass rewrites the duty, and a plain file read amid a rewrite is empty: waited for.
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);

  // Recreated as new, with fan control off: the fan still held goes back.
  fs::remove(config);
  EXPECT_TRUE(channelBecomes(2, "110/2")) << channel(2);
  EXPECT_TRUE(fs::exists(config));
  EXPECT_THAT(status(), ::testing::Not(HasSubstr("fan control failed")));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

TEST_F(FanDaemonTest, TheFanEndpointSavesAndAppliesOrRefuses) {
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  testing::HttpClient client(socket.string());
  const std::string admin = "X-Kova-Isadmin: true";
  auto section = [](int pollSeconds) {
    return fmt::format(
        R"({{"enabled":true,"cpu_fan_ids":["{}"],"min_pwm_percent":60,"emergency_temp_c":85,)"
        R"("poll_seconds":{},"curve":[{{"temp_c":40,"pwm_percent":60}},)"
        R"({{"temp_c":80,"pwm_percent":100}}]}})",
        kCPUFan, pollSeconds);
  };

  const std::string before = testing::readText(config);
  auto refused = client.post("/app/zel-module/api/config/fan", section(0), {admin});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"fan poll_seconds must be between 1 and 10"})"
                           "\n");
  EXPECT_EQ(testing::readText(config), before);

  auto saved = client.post("/app/zel-module/api/config/fan", section(3), {admin});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->status, 200) << saved->body;
  // 51 °C between (40, 60) and (80, 100): 71 %, written at once.
  EXPECT_EQ(channel(2), "181/1");
  EXPECT_THAT(saved->body, HasSubstr(R"("fan_control":{"available":true,"driver_detected":true,)"
                                     R"("active":true,)"));
  EXPECT_THAT(testing::readText(config), HasSubstr("\"poll_seconds\": 3,"));

  auto off = client.post("/app/zel-module/api/config/fan",
                         R"({"enabled":false,"min_pwm_percent":60,"emergency_temp_c":85,)"
                         R"("poll_seconds":2})",
                         {admin});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->status, 200) << off->body;
  EXPECT_EQ(channel(2), "110/2") << "switching fan control off gives the fan back";

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

TEST_F(FanDaemonTest, RestoreCommandGivesPowerThenFansBackAndReportsEachFailure) {
  writeFanConfig({kCPUFan, kChassisFan});
  const std::vector<std::string> paths = {"--config",     config.string(), "--state",
                                          state.string(), "--sys-root",    tree.root().string()};
  auto run = [&](const std::string& command) {
    std::vector<std::string> args = {command};
    args.insert(args.end(), paths.begin(), paths.end());
    return testing::runCommand(ZEL_MODULE_BINARY, args);
  };
  ASSERT_EQ(run("apply").exitCode, 0);
  EXPECT_EQ(channel(2), "171/1");
  EXPECT_EQ(limit(0), "6000000");

  // The chassis fan's channel has gone by the time of the restore: the rest still comes back.
  tree.remove(it87 + "/pwm3_enable");
  const auto restored = run("restore");
  EXPECT_EQ(restored.exitCode, 1);
  EXPECT_THAT(restored.err, HasSubstr("fan " + kChassisFan + " is no longer present"));
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
  EXPECT_EQ(channel(2), "110/2");

  // Restoring again is harmless.
  tree.writeFile(it87 + "/pwm3_enable", "1\n");
  EXPECT_EQ(run("restore").exitCode, 0);
  EXPECT_EQ(channel(3), "96/2");
}

}  // namespace
}  // namespace zel
