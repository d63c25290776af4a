// Status requests and configuration saves over HTTP while an apply loop and the history sampler
// run, all at once; the button loop with its worker and feedback task while status builds and
// saves run beside it.
// Meant for the ThreadSanitizer build as much as for the plain one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend/service/daemon.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/server.h"
#include "internal/appliance/status.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrencyTest, StatusSavesAndAppliesRunTogether) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  fs::create_directories(tmp.path() / "web");
  std::ofstream(tmp.path() / "web/index.html") << "<!doctype html>\n";
  Manager m;
  m.sys.Root = tree.root().string();
  m.ConfigPath = (tmp.path() / "config.json").string();
  m.StatePath = (tmp.path() / "state.json").string();
  m.Version = "0.10.19";
  ASSERT_TRUE(m.LoadOrCreateConfig());

  const std::string socket = (tmp.path() / "run/api.sock").string();
  Server server{.manager = &m, .Socket = socket, .WebRoot = (tmp.path() / "web").string()};
  std::promise<base::Error> ended;
  std::jthread serving(
      [&](std::stop_token stop) { ended.set_value(ListenAndServe(server, std::move(stop))); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }));

  std::atomic<bool> done = false;
  std::atomic<int> failures = 0;
  // The daemon's re-apply loop, without its wait.
  std::jthread applier([&] {
    while (!done) {
      if (m.ApplyCurrent()) {
        ++failures;
      }
    }
  });
  // The history sampler, without its wait: it shares the power meter with the status builds.
  std::jthread sampler([&] {
    while (!done) {
      m.SampleHistory();
      if (m.History().Recent.Time.empty()) {
        ++failures;
      }
    }
  });
  std::vector<std::jthread> clients;
  clients.reserve(4);
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      testing::HttpClient client(socket);
      for (int i = 0; i < 25; ++i) {
        base::Result<testing::HttpResponse> r =
            (c % 2 == 0) ? client.get("/app/zel-module/api/status")
                         : client.post("/api/config/global",
                                       fmt::format(R"({{"enabled":true,"pl1_w":{},"pl2_w":15,)"
                                                   R"("reapply_seconds":30}})",
                                                   4 + (i + c) % 6),
                                       {"X-Kova-Isadmin: true"});
        if (!r || r->status != 200) {
          ++failures;
        }
      }
    });
  }
  clients.clear();
  done = true;
  applier.join();
  sampler.join();
  serving.request_stop();
  serving.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(base::is(ended.get_future().get(), errServerStopped));
  EXPECT_EQ(m.lastOutcome().lastError, "");
}

// The clock moves as fast as the tasks sleep, so holds of 15 s take moments; the test presses
// and releases two buttons a few times and waits for each round's actions. Each hold ends before
// 20 s have passed: a press lasting beyond 30 s is no hold and would run nothing. The second
// button is the rear one: the LED's flashes put back the byte of the network button's port as
// they read it, which could press that button again behind the test.
TEST(ConcurrencyTest, ButtonLoopActionsFeedbackAndStatusRunTogether) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeClock clock;
  clock.advanceOnSleep(true);
  Manager m;
  m.sys.Root = tree.root().string();
  m.sys.clock = &clock;
  m.ConfigPath = (tmp.path() / "config.json").string();
  m.StatePath = (tmp.path() / "state.json").string();
  auto cfg = m.LoadOrCreateConfig();
  ASSERT_TRUE(cfg);
  cfg->GPIO.Enabled = true;
  for (GPIOButtonConfig& button : *cfg->GPIO.Buttons) {
    button.Actions.Hold15S = button.ID == "copy" ? "log" : "reapply_plugin";
  }
  ASSERT_FALSE(m.SaveGPIOConfig(cfg->GPIO));
  const fs::path logPath = tmp.path() / "daemon.log";
  auto logger = base::Logger::openFile(logPath.string());
  ASSERT_TRUE(logger);

  service::LoopProgress progress("button", clock.monotonic());
  std::jthread loop(
      [&](const std::stop_token& stop) { service::gpioLoop(stop, m, *logger, clock, progress); });
  // Each pauses between calls: back to back they would hold `mu` nearly always, and the button
  // loop, which takes it too, would starve. Destroying them stops them, also on a failed assertion.
  constexpr auto kBreather = std::chrono::milliseconds(1);
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      static_cast<void>(m.Status());
      std::this_thread::sleep_for(kBreather);
    }
  });
  std::jthread saver([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      static_cast<void>(m.SaveGPIOConfig(cfg->GPIO));
      std::this_thread::sleep_for(kBreather);
    }
  });
  auto count = [&](std::string_view text) {
    const std::string log = testing::readText(logPath);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return m.GPIOStatus(cfg->GPIO).Available; }));
  constexpr size_t kRounds = 3;
  for (size_t round = 1; round <= kRounds; ++round) {
    clock.limitAdvanceOnSleep(base::Clock::Instant::min());  // still while the buttons go down
    tree.setButtonPressed(testing::Button::Copy, true);
    tree.setButtonPressed(testing::Button::RearReset, true);
    clock.limitAdvanceOnSleep(clock.monotonic() + std::chrono::seconds(20));
    ASSERT_TRUE(testing::eventually([&] {
      return count("stage=长按 15 秒\n") >= 2 * round;  // both confirmations of this round
    })) << testing::readText(logPath);
    tree.setButtonPressed(testing::Button::Copy, false);
    tree.setButtonPressed(testing::Button::RearReset, false);
    clock.limitAdvanceOnSleep(base::Clock::Instant::max());
    ASSERT_TRUE(testing::eventually([&] { return count("action=reapply_plugin\n") >= round; }))
        << testing::readText(logPath);
  }
  reader.request_stop();
  saver.request_stop();
  reader.join();
  saver.join();
  loop.request_stop();
  loop.join();
  EXPECT_EQ(count("gpio event button=copy stage=长按 15 秒"), kRounds);
  EXPECT_EQ(count("gpio action failed"), 0u) << testing::readText(logPath);
}

}  // namespace
}  // namespace zel::appliance
