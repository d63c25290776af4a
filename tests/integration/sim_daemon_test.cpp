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
#include "internal/appliance/history.h"
#include "internal/appliance/power.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tools/sim_model.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the simulator and the daemon as separate processes over one fake device tree and judges
// them by the daemon's status, log and history and by the tree's own files. The fixture's helpers
// decode a fresh status for each attempt and wait until it meets a condition, because both
// processes work at their own pace. One-shot simulator commands change the tree in between, such
// as stopping a fan or putting disks to sleep. The daemon tests end by stopping the simulator
// first and the daemon second, and expect exit code 0 from both.
const std::string kCPUFan(testing::kFanIdCpu);
const std::string kChassisFan(testing::kFanIdChassis);

// A partial view of the status document, which also carries storage and more; decoding just these
// two keys keeps the tests independent of the rest.
struct StatusView {
  appliance::FanControlStatus FanControl;
  std::optional<std::vector<appliance::PackageStatus>> Packages;
};

// The unnamed Tag parameter carries no data and only selects this overload for StatusView. It
// stays in StatusView's namespace so that argument-dependent lookup can find it.
constexpr auto jsonFields(base::json::Tag<StatusView>) {
  return std::tuple{base::json::field("fan_control", &StatusView::FanControl),
                    base::json::field("packages", &StatusView::Packages)};
}

// Blocks until the command exits, so it suits the one-shot commands and the usage errors. The
// long-lived "run" goes through startSimulator() instead.
testing::CommandResult sim(const std::vector<std::string>& args) {
  return testing::runCommand(ZEL_SIM_BINARY, args);
}

class SimDaemonTest : public testing::ServeFixture {
 protected:
  // Both fans on the processor curve, checked every second.
  void writeFanConfig() {
    // Starts from the complete default text and changes the fan section alone, so the power
    // settings stay those of the defaults.
    appliance::Config cfg;
    // decode() returns an error that is true on failure, hence ASSERT_FALSE. The ASSERT macros
    // also require this helper to return void.
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::vector<std::string>{kCPUFan, kChassisFan};
    testing::writeText(config, base::jsonFileText(cfg));
  }

  // Leaves the simulator running in the background; the caller owns it and ends it with SIGTERM. A
  // tick of 0.2 s gives about five steps for each one-second fan poll of the daemon.
  std::unique_ptr<testing::Daemon> startSimulator() {
    return std::make_unique<testing::Daemon>(
        ZEL_SIM_BINARY,
        std::vector<std::string>{"run", tree.root().string(), "--seconds", "120", "--tick", "0.2"},
        tmp.path() / "sim.out");
  }

  // A status that cannot be decoded gives nullopt, which the polling callers take as "not yet" and
  // not as a failure.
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
    // Each attempt fetches the status anew, and `want` sees one fan from one snapshot, so its
    // duty, mode and speed belong together.
    return testing::eventually([&] {
      const auto fans = fanStatus();
      if (!fans || !fans->Fans) {
        return false;
      }
      const auto fan = std::ranges::find(*fans->Fans, id, &appliance::FanStatus::ID);
      // An ID missing from the list is just another "not yet"; the end check must come before the
      // dereference.
      return fan != fans->Fans->end() && want(*fan);
    });
  }
};

// Within 3 % of what the duty gives once the fan has caught up.
bool turnsAtItsDuty(const appliance::FanStatus& fan) {
  // The expected speed comes from the duty and mode in the same reading, so the check holds for
  // whatever duty the curve has chosen.
  const double settled = sim::settledRpm({.pwm = fan.PWM, .mode = fan.Mode}, 0);
  // Mode 1 is manual control, so a fan still in the firmware's automatic mode 2 does not pass.
  // With a settled speed of 1000 rpm, readings from 970 to 1030 are accepted.
  return fan.Mode == 1 && std::abs(static_cast<double>(fan.RPM) - settled) <= 0.03 * settled;
}

TEST_F(SimDaemonTest, FanSpeedsFollowTheDaemonAndAStoppedFanTripsTheFailSafe) {
  writeFanConfig();
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  auto simulator = startSimulator();

  EXPECT_TRUE(fanEventually(kCPUFan, turnsAtItsDuty)) << status();
  EXPECT_TRUE(fanEventually(kChassisFan, turnsAtItsDuty)) << status();
  // fan1 is on no curve, so its standing 0 rpm raises no error, unlike the same reading from the
  // processor fan below.
  EXPECT_TRUE(fanEventually("it8613:it87.2608:fan1",
                            [](const appliance::FanStatus& fan) { return fan.RPM == 0; }));

  auto stopped = sim({"fan", tree.root().string(), "2", "stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  // The status holds this text bare, while the log puts "fan control failed: " in front of it.
  const std::string noRPM =
      "fan " + kCPUFan + " reports no valid RPM and cannot be controlled safely";
  EXPECT_TRUE(fanEventually(kCPUFan, [](const appliance::FanStatus& fan) { return fan.RPM == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return logHas("fan control failed: " + noRPM); }));
  EXPECT_TRUE(testing::eventually([&] {
    const auto fans = fanStatus();
    return fans && fans->LastError == noRPM;
  })) << status();
  // One stopped fan sends the other to full speed too: channel 3 is the chassis fan, at duty 255
  // of 255 in manual mode.
  EXPECT_TRUE(testing::eventually([&] { return channel(3) == "255/1"; })) << channel(3);

  auto started = sim({"fan", tree.root().string(), "2", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  // The error has to clear in the running daemon, without a restart.
  EXPECT_TRUE(testing::eventually([&] {
    const auto fans = fanStatus();
    return fans && fans->LastError.empty();
  })) << status();
  EXPECT_TRUE(fanEventually(kCPUFan, turnsAtItsDuty)) << status();
  // The duty check alone would also accept a fan still held at 255, because it turns at its duty
  // there as well. PWM below 255 shows that the curve has taken over again.
  EXPECT_TRUE(fanEventually(kChassisFan, [](const appliance::FanStatus& fan) {
    return fan.PWM < 255 && turnsAtItsDuty(fan);
  })) << status();

  simulator->signal(SIGTERM);
  EXPECT_EQ(simulator->wait(std::chrono::seconds(10)), 0) << simulator->output();
  // Looked at only after the simulator has exited, since a running one could be in the middle of
  // replacing a file.
  for (const auto& entry : fs::directory_iterator(tree.path(it87Dir()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("."))
        << "temporary left behind: " << entry.path();
  }
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

// The daemon samples on its own, with nobody reading, and the package's draw it measures is the
// simulated one: the idle draw plus the load's share of the 6 W limit it applied.
TEST_F(SimDaemonTest, HistoryGrowsAndShowsThePackagesMeasuredDraw) {
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  auto simulator = startSimulator();
  // A missing reading fails, and so do the bounds themselves: 1.5 and 8 are both rejected.
  auto plausible = [](std::optional<double> watts) { return watts && *watts > 1.5 && *watts < 8; };
  auto history = [&]() -> std::optional<appliance::HistoryDocument> {
    testing::HttpClient client(socket.string());
    auto response = client.get("/app/zel-module/api/history");
    appliance::HistoryDocument doc;
    if (!response || response->status != 200 || base::json::decode(response->body, doc)) {
      return std::nullopt;
    }
    return doc;
  };

  // The baseline for growth: overwritten on each attempt, it ends as the sample count of the first
  // history that is not empty.
  size_t seen = 0;
  ASSERT_TRUE(testing::eventually([&] {
    const auto doc = history();
    seen = doc ? doc->Recent.Time.size() : 0;
    return seen > 0;
  }));
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto doc = history();
        if (!doc) {
          return false;
        }
        const appliance::HistoryWindow& recent = doc->Recent;
        last = base::json::marshal(recent);
        // With one sample seen before, at least three are needed now, so back() never meets an
        // empty PackageW, whose length must equal that of Time.
        return recent.Time.size() >= seen + 2 && recent.PackageW.size() == recent.Time.size() &&
               plausible(recent.PackageW.back()) && recent.CPUC.back().has_value() &&
               recent.FanRPM.contains(kCPUFan);
      },
      std::chrono::seconds(60)))
      << last;
  // The live status must agree with the history; the size is checked before front() is used.
  EXPECT_TRUE(testing::eventually([&] {
    StatusView view;
    return !base::json::decode(status(), view) && view.Packages && view.Packages->size() == 1 &&
           plausible(view.Packages->front().PowerW);
  })) << status();

  simulator->signal(SIGTERM);
  EXPECT_EQ(simulator->wait(std::chrono::seconds(10)), 0) << simulator->output();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

// At night the disks spin down: their fan follows its curve from where they were, quietly,
// and nothing is shown as a failure.
TEST_F(SimDaemonTest, WithTheFrontDisksAsleepTheirFanFollowsItsCurveWithoutAnError) {
  appliance::Config cfg;
  ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
  cfg.Fan.Enabled = true;
  cfg.Fan.PollSeconds = 1;
  cfg.Fan.CPUFanIDs = std::vector<std::string>{kCPUFan};
  cfg.Fan.HDDFanIDs = std::vector<std::string>{kChassisFan};
  testing::writeText(config, base::jsonFileText(cfg));
  // Done before the daemon starts, so it never reads a temperature from these disks while they are
  // awake.
  auto slept = sim({"disks", tree.root().string(), "sleep"});
  ASSERT_EQ(slept.exitCode, 0) << slept.err;
  auto simulator = startSimulator();
  // Every front-bay disk reports standby before the daemon's first scan.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& entry : fs::directory_iterator(tree.path("/dev"))) {
      const std::string name = entry.path().filename().string();
      // Cuts the name at its first dot: "sdb.smartctl.json" gives "sdb", and the marker looked for
      // is /dev/sdb.standby.
      if (name.starts_with("sd") && name.ends_with(".smartctl.json") &&
          !fs::exists(tree.path("/dev/" + name.substr(0, name.find('.')) + ".standby"))) {
        return false;
      }
    }
    return true;
  }));
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();

  // Nothing read while awake: the first point of the disk curve, 60 %.
  EXPECT_TRUE(testing::eventually([&] {
    const auto fans = fanStatus();
    return fans && fans->SleepingSources == std::vector<std::string>{"hdd"} &&
           fans->HDDTargetPWMPercent == 60;
  })) << status();
  // 60 % of 255 is 153, and the 1 is manual mode.
  EXPECT_TRUE(testing::eventually([&] { return channel(3) == "153/1"; })) << channel(3);
  const auto fans = fanStatus();
  ASSERT_TRUE(fans);
  EXPECT_EQ(fans->LastError, "");
  // The log keeps what a later success would clear from the status, so a passing error is caught
  // here as well.
  EXPECT_FALSE(logHas("initial apply failed")) << daemon->output();
  EXPECT_FALSE(logHas("fan control failed")) << daemon->output();

  auto woken = sim({"disks", tree.root().string(), "wake"});
  ASSERT_EQ(woken.exitCode, 0) << woken.err;
  EXPECT_FALSE(fs::exists(tree.path("/.zel-sim/front-disks-asleep")));
  simulator->signal(SIGTERM);
  EXPECT_EQ(simulator->wait(std::chrono::seconds(10)), 0) << simulator->output();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

TEST(SimCommandTest, UsageErrorsExitTwoWithTheUsage) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  // A complete tree, so that a case fails for its own arguments: channel "9" can only be refused
  // as unknown where fan channels exist.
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
      {{"disks", dir}, "disks takes <dir> sleep|wake"},
      {{"disks", dir, "nap"}, "disks takes sleep or wake, not \"nap\""},
  };
  for (const auto& c : cases) {
    const testing::CommandResult r = sim(c.args);
    EXPECT_EQ(r.exitCode, 2) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr("usage: zel-sim run <dir>"));
  }
  // Checked once after the whole table, so a trace left by one of the cases in this tree would
  // show.
  EXPECT_FALSE(fs::exists(tmp.path() / ".zel-sim")) << "a refused command changes nothing";
}

}  // namespace
}  // namespace zel
