// What the systemd unit promises, on a prepared tree: the daemon started with the unit's own
// command line and killed with SIGKILL at any moment (during the first apply, during fan passes,
// during a save through the API) gets every original power limit and fan back from the unit's
// ExecStopPost line; no file is left torn, the next start works, and the restore is harmless when
// it has already run or nothing was ever captured.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/appliance/config.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceUnitTest : public testing::ServeFixture {
 protected:
  // The unit's `key=` command line with its installed paths moved into the test's directory and
  // the prepared tree as the system root.
  std::vector<std::string> unitCommand(std::string_view key) {
    const std::string unit =
        testing::readText(fs::path(ZEL_SOURCE_DIR) / "packaging/zel-module.service");
    const std::string prefix = std::string(key) + "=";
    std::istringstream lines(unit);
    std::vector<std::string> argv;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(prefix)) {
        continue;
      }
      std::istringstream words(line.substr(prefix.size()));
      for (std::string word; words >> word;) {
        argv.push_back(installedToTest(word));
      }
    }
    EXPECT_FALSE(argv.empty()) << "no " << key << " in the unit";
    argv.push_back("--sys-root");
    argv.push_back(tree.root().string());
    return argv;
  }
  std::string installedToTest(const std::string& word) const {
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"/usr/sbin/zel-module", ZEL_MODULE_BINARY},
        {"/etc/zel-module/config.json", config.string()},
        {"/var/lib/zel-module/original-power.json", state.string()},
        {"/run/zel-module/zel-module.sock", socket.string()},
        {"/usr/share/zel-module/web", web.string()},
        {"/var/log/zel-module/zel-module.log", log.string()},
    };
    for (const auto& [installed, here] : moves) {
      if (word == installed) {
        return here;
      }
    }
    EXPECT_FALSE(word.starts_with("/")) << "the test does not know where " << word << " goes";
    return word;
  }

  std::unique_ptr<testing::Daemon> startAsTheUnit() {
    std::vector<std::string> argv = unitCommand("ExecStart");
    const std::string binary = argv.front();
    argv.erase(argv.begin());
    return std::make_unique<testing::Daemon>(binary, argv, tmp.path() / "daemon.out",
                                             standInSmartctl());
  }
  testing::CommandResult stopPost() {
    std::vector<std::string> argv = unitCommand("ExecStopPost");
    const std::string binary = argv.front();
    argv.erase(argv.begin());
    return testing::runCommand(binary, argv);
  }

  // Fan control on both fans at a one-second poll, the limits the default document gives.
  void writeConfig() {
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(testing::kFanIdCpu)};
    cfg.Fan.HDDFanIDs = std::vector<std::string>{std::string(testing::kFanIdChassis)};
    testing::writeText(config, base::jsonFileText(cfg));
  }

  // Power limits and fan channels as "pl1 pl2 duty/mode duty/mode".
  std::string hardware() {
    return fmt::format("{} {} {} {}", limit(0), limit(1), channel(2), channel(3));
  }

  // The tree files the daemon writes: the two limits and both fans' duty and mode.
  std::vector<std::string> controlFiles() const {
    const std::string it87 = it87Dir();
    std::vector<std::string> files{fmt::format("{}constraint_0_power_limit_uw", testing::kZone),
                                   fmt::format("{}constraint_1_power_limit_uw", testing::kZone)};
    for (int n : {2, 3}) {
      files.push_back(fmt::format("{}/pwm{}", it87, n));
      files.push_back(fmt::format("{}/pwm{}_enable", it87, n));
    }
    return files;
  }
  std::map<std::string, std::string> controlFileTexts() const {
    std::map<std::string, std::string> texts;
    for (const std::string& file : controlFiles()) {
      texts[file] = tree.readFile(file);
    }
    return texts;
  }

  // A SIGKILL between a write's truncation and its data leaves a plain file empty, which no
  // sysfs attribute ever is, and no restore can read such a zone or fan. Such a run says nothing
  // about the restore: the hardware is put back as it was and the run not counted.
  bool tornByTheKill(const std::map<std::string, std::string>& originalTexts) {
    const bool torn = std::ranges::any_of(
        controlFiles(), [&](const std::string& file) { return tree.readFile(file).empty(); });
    if (!torn) {
      return false;
    }
    static_cast<void>(stopPost());
    for (const auto& [file, text] : originalTexts) {
      tree.writeFile(file, text);
    }
    return true;
  }

  // Every JSON file the daemon owns is whole (or absent). A kill in the middle of a save may
  // leave the save's temporary file beside it; it is never read.
  void expectNoTornFile() {
    for (const fs::path& file : {config, state, state.parent_path() / "original-fan-state.json"}) {
      if (!fs::exists(file)) {
        continue;
      }
      const testing::CommandResult parsed = testing::runCommand("/usr/bin/jq", {"-e", ".", file});
      EXPECT_EQ(parsed.exitCode, 0) << file << ":\n" << testing::readText(file);
    }
  }
};

TEST_F(ServiceUnitTest, AKilledDaemonsOriginalsComeBackFromTheStopPostLine) {
  writeConfig();
  const std::string originals = hardware();
  const std::map<std::string, std::string> originalTexts = controlFileTexts();
  int changedAtKill = 0;  // runs whose kill left something to restore

  // From the first apply to a few fan passes.
  for (const auto delay : {0ms, 5ms, 30ms, 150ms, 600ms, 2500ms}) {
    SCOPED_TRACE(fmt::format("killed after {} ms", delay.count()));
    auto daemon = startAsTheUnit();
    std::this_thread::sleep_for(delay);
    daemon->signal(SIGKILL);
    daemon->wait(10s);
    if (tornByTheKill(originalTexts)) {
      continue;
    }
    changedAtKill += hardware() != originals ? 1 : 0;
    const testing::CommandResult restored = stopPost();
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(hardware(), originals);
    expectNoTornFile();
  }
  EXPECT_GT(changedAtKill, 0) << "no kill came after the daemon had changed anything";

  // During saves through the API, until a kill lands outside a write.
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 20) << "every kill landed inside a write";
    auto daemon = startAsTheUnit();
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
    ASSERT_TRUE(testing::eventually([&] { return hardware() != originals; }));
    std::atomic<bool> saving = true;
    std::jthread saver([&] {
      testing::HttpClient client(socket.string());
      for (int i = 0; saving; ++i) {
        static_cast<void>(client.post(
            "/app/zel-module/api/config/global",
            fmt::format(R"({{"enabled":true,"pl1_w":{},"pl2_w":15,"reapply_seconds":30}})",
                        5 + i % 4),
            {"X-Kova-Isadmin: true"}));
      }
    });
    std::this_thread::sleep_for(300ms);
    daemon->signal(SIGKILL);
    daemon->wait(10s);
    saving = false;
    saver.join();
    if (tornByTheKill(originalTexts)) {
      continue;
    }
    EXPECT_NE(hardware(), originals);
    const testing::CommandResult restored = stopPost();
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(hardware(), originals);
    expectNoTornFile();
    break;
  }

  // The next start works, its own stop restores, and the stop-post line after it is harmless.
  auto daemon = startAsTheUnit();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  EXPECT_TRUE(testing::eventually([&] { return hardware() != originals; }));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
  EXPECT_EQ(hardware(), originals);
  for (int i = 0; i < 2; ++i) {
    const testing::CommandResult restored = stopPost();
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(hardware(), originals);
  }
}

// What a kill in a save or between bind and rename leaves beside the configuration, the state
// and the socket is gone once the next start answers; look-alikes and links stay.
TEST_F(ServiceUnitTest, TheNextStartRemovesAKilledRunsLeftoversAndNothingElse) {
  writeConfig();
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  testing::writeText(outside / "keep.json", "{}");
  fs::create_directories(state.parent_path());
  fs::create_directories(socket.parent_path());
  const std::vector<fs::path> leftovers = {
      config.parent_path() / ".zel-module-k1LLed",
      state.parent_path() / ".zel-module-0Q9zXa",
      socket.parent_path() / ("." + socket.filename().string() + ".aB3dE9"),
  };
  testing::writeText(leftovers[0], R"({"enabled":tr)");
  testing::writeText(leftovers[1], "");
  fs::create_directory(leftovers[2], socket.parent_path());
  fs::permissions(leftovers[2], fs::perms::owner_all);
  testing::bindSocketAt(leftovers[2] / "s");
  const std::vector<fs::path> lookAlikes = {
      config.parent_path() / ".zel-module-link01",  // a link to a file of someone else's
      config.parent_path() / ".zel-module-k1LLed1",
      state.parent_path() / ".zel-module-dir001",
      socket.parent_path() / ("." + socket.filename().string() + ".link01"),
  };
  fs::create_symlink(outside / "keep.json", lookAlikes[0]);
  testing::writeText(lookAlikes[1], "");
  fs::create_directory(lookAlikes[2]);
  fs::create_directory_symlink(outside, lookAlikes[3]);

  auto daemon = startAsTheUnit();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  testing::HttpClient client(socket.string());
  const auto answer = client.get("/app/zel-module/api/status");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  for (const fs::path& leftover : leftovers) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << leftover;
  }
  for (const fs::path& lookAlike : lookAlikes) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(lookAlike))) << lookAlike;
  }
  EXPECT_EQ(testing::readText(outside / "keep.json"), "{}");
  EXPECT_TRUE(logHas("removed leftovers of an earlier run: " + leftovers[0].string()))
      << testing::readText(log);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << daemon->output();
}

TEST_F(ServiceUnitTest, TheStopPostLineIsHarmlessWhenNothingWasCaptured) {
  const auto before = testing::snapshotTree(tree.root());
  const testing::CommandResult restored = stopPost();
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(testing::snapshotTree(tree.root()), before);
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace zel
