// zel-sim beside the real daemon: the fan speeds the daemon reports follow the duties it writes,
// and a fan the simulator stops shows as the daemon's fail-safe in its log and status until it
// turns again. Also zel-sim's usage errors.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/fan.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tools/sim_model.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kCPUFan(testing::kFanIdCpu);
const std::string kChassisFan(testing::kFanIdChassis);

struct StatusView {
  appliance::FanControlStatus FanControl;
};

constexpr auto jsonFields(base::json::Tag<StatusView>) {
  return std::tuple{base::json::field("fan_control", &StatusView::FanControl)};
}

testing::CommandResult sim(const std::vector<std::string>& args) {
  return testing::runCommand(ZEL_SIM_BINARY, args);
}

class SimDaemonTest : public testing::ServeFixture {
 protected:
  // Both fans on the processor curve, checked every second.
  void writeFanConfig() {
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::vector<std::string>{kCPUFan, kChassisFan};
    testing::writeText(config, base::jsonFileText(cfg));
  }

  std::unique_ptr<testing::Daemon> startSimulator() {
    return std::make_unique<testing::Daemon>(
        ZEL_SIM_BINARY,
        std::vector<std::string>{"run", tree.root().string(), "--seconds", "120", "--tick", "0.2"},
        tmp.path() / "sim.out");
  }

  std::optional<appliance::FanControlStatus> fanStatus() {
    StatusView view;
    if (base::json::decode(status(), view)) {
      return std::nullopt;
    }
    return view.FanControl;
  }

  // The fan `id` as the daemon reports it, when the reading meets `want`.
  bool fanEventually(const std::string& id,
                     const std::function<bool(const appliance::FanStatus&)>& want) {
    return testing::eventually([&] {
      const auto fans = fanStatus();
      if (!fans || !fans->Fans) {
        return false;
      }
      const auto fan = std::ranges::find(*fans->Fans, id, &appliance::FanStatus::ID);
      return fan != fans->Fans->end() && want(*fan);
    });
  }
};

// Within 3 % of what the duty gives once the fan has caught up.
bool turnsAtItsDuty(const appliance::FanStatus& fan) {
  const double settled = sim::settledRpm({.pwm = fan.PWM, .mode = fan.Mode}, 0);
  return fan.Mode == 1 && std::abs(static_cast<double>(fan.RPM) - settled) <= 0.03 * settled;
}

TEST_F(SimDaemonTest, FanSpeedsFollowTheDaemonAndAStoppedFanTripsTheFailSafe) {
  writeFanConfig();
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  auto simulator = startSimulator();

  EXPECT_TRUE(fanEventually(kCPUFan, turnsAtItsDuty)) << status();
  EXPECT_TRUE(fanEventually(kChassisFan, turnsAtItsDuty)) << status();
  EXPECT_TRUE(fanEventually("it8613:it87.2608:fan1",
                            [](const appliance::FanStatus& fan) { return fan.RPM == 0; }));

  auto stopped = sim({"fan", tree.root().string(), "2", "stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  const std::string noRPM =
      "fan " + kCPUFan + " reports no valid RPM and cannot be controlled safely";
  EXPECT_TRUE(fanEventually(kCPUFan, [](const appliance::FanStatus& fan) { return fan.RPM == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return logHas("fan control failed: " + noRPM); }));
  EXPECT_TRUE(testing::eventually([&] {
    const auto fans = fanStatus();
    return fans && fans->LastError == noRPM;
  })) << status();
  EXPECT_TRUE(testing::eventually([&] { return channel(3) == "255/1"; })) << channel(3);

  auto started = sim({"fan", tree.root().string(), "2", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_TRUE(testing::eventually([&] {
    const auto fans = fanStatus();
    return fans && fans->LastError.empty();
  })) << status();
  EXPECT_TRUE(fanEventually(kCPUFan, turnsAtItsDuty)) << status();
  EXPECT_TRUE(fanEventually(kChassisFan, [](const appliance::FanStatus& fan) {
    return fan.PWM < 255 && turnsAtItsDuty(fan);
  })) << status();

  simulator->signal(SIGTERM);
  EXPECT_EQ(simulator->wait(std::chrono::seconds(10)), 0) << simulator->output();
  for (const auto& entry : fs::directory_iterator(tree.path(it87Dir()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("."))
        << "temporary left behind: " << entry.path();
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

TEST(SimCommandTest, UsageErrorsExitTwoWithTheUsage) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  testing::buildAppliance(tree, testing::Board::N100);
  const std::string dir = tmp.path().string();
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "no command"},
      {{"spin", dir}, "unknown command \"spin\""},
      {{"run"}, "run takes <dir>"},
      {{"run", dir, "--seconds", "0"}, "run takes <dir>"},
      {{"run", dir, "--tick", "fast"}, "run takes <dir>"},
      {{"fan", dir, "2"}, "fan takes <dir> <n> stop|start"},
      {{"fan", dir, "2", "spin"}, "fan takes stop or start, not \"spin\""},
      {{"fan", dir, "9", "stop"}, "the tree has no fan channel \"9\""},
      {{"fan", (tmp.path() / "nowhere").string(), "2", "stop"}, "is not a tree written by"},
      {{"heat", dir, "hot"}, "heat takes degrees from 0 to 105 or off, not \"hot\""},
      {{"heat", dir, "200"}, "heat takes degrees from 0 to 105"},
  };
  for (const auto& c : cases) {
    const testing::CommandResult r = sim(c.args);
    EXPECT_EQ(r.exitCode, 2) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr("usage: zel-sim run <dir>"));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / ".zel-sim")) << "a refused command changes nothing";
}

}  // namespace
}  // namespace zel
