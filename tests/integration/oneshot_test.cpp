// init, apply and restore through the built executable on prepared trees.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::runCommand;

// The configuration and the state lie beside the simulated root, not inside it. A snapshot of the
// tree therefore covers the simulated system files alone, and the two files are checked
// separately.
class OneShotTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  fs::path config = tmp.path() / "etc/zel-module/config.json";
  fs::path state = tmp.path() / "var/lib/zel-module/original-power.json";

  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!testing::runningAsRoot()) {
      GTEST_SKIP() << "init, apply and restore need root";
    }
  }

  // Every command gets the same three paths, so successive calls within a test work on the same
  // configuration, state and tree.
  testing::CommandResult zel(const std::string& command) {
    return runCommand(ZEL_MODULE_BINARY, {command, "--config", config.string(), "--state",
                                          state.string(), "--sys-root", tree.root().string()});
  }

  // Constraint 0 is the long-term limit (PL1) and 1 the short-term limit (PL2), both as text in
  // microwatts.
  std::string limit(std::string_view zone, int constraint) {
    return tree.readFile(
        fmt::format("/sys/devices/virtual/powercap/intel-rapl/{}/"
                    "constraint_{}_power_limit_uw",
                    zone, constraint));
  }
};

TEST_F(OneShotTest, InitCreatesTheDefaultFileAndAppliesIt) {
  struct Case {
    testing::Board board;
    int64_t pl1, pl2;
  } cases[] = {{testing::Board::N100, 6, 15}, {testing::Board::N305, 15, 15}};
  // Each case has its own directories instead of the fixture's: a configuration or state left by
  // the first board would keep the second init from starting afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pl1);
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path() / "root");
    testing::buildAppliance(t, c.board);
    const auto before = testing::boardFacts(c.board);
    const fs::path cfg = dir.path() / "conf/config.json";
    const fs::path st = dir.path() / "state/original.json";
    auto r = runCommand(ZEL_MODULE_BINARY, {"init", "--config", cfg.string(), "--state",
                                            st.string(), "--sys-root", t.root().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A successful init prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(testing::readText(cfg), testing::defaultConfigText(c.pl1, c.pl2));
    // Mode 0600 for the file and 0700 for the directory created for it: access for the owner
    // alone.
    EXPECT_EQ(fs::status(cfg).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cfg.parent_path()).permissions(), fs::perms::owner_all);
    const std::string zone = "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/";
    // The configuration is in watts and the kernel file in microwatts, so 6 W is expected as
    // 6000000.
    EXPECT_EQ(t.readFile(zone + "constraint_0_power_limit_uw"), std::to_string(c.pl1 * 1'000'000));
    EXPECT_EQ(t.readFile(zone + "constraint_1_power_limit_uw"), std::to_string(c.pl2 * 1'000'000));
    const std::string saved = testing::readText(st);
    // The state must hold the limit from before init wrote its own, so it has to be captured ahead
    // of the first write.
    EXPECT_THAT(saved, HasSubstr(fmt::format("\"long_uw\": {},", before.pl1UW)));

    // Running again changes neither file; restore brings the firmware's limits back.
    r = runCommand(ZEL_MODULE_BINARY, {"init", "--config", cfg.string(), "--state", st.string(),
                                       "--sys-root", t.root().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testing::readText(cfg), testing::defaultConfigText(c.pl1, c.pl2));
    // By now the limits in force are the configured ones. Capturing them again would record 6 W as
    // the N100's original, and restore would have nothing else to go back to.
    EXPECT_EQ(testing::readText(st), saved);
    r = runCommand(ZEL_MODULE_BINARY, {"restore", "--config", cfg.string(), "--state", st.string(),
                                       "--sys-root", t.root().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(t.readFile(zone + "constraint_0_power_limit_uw"), std::to_string(before.pl1UW));
    EXPECT_EQ(t.readFile(zone + "constraint_1_power_limit_uw"), std::to_string(before.pl2UW));
  }
}

TEST_F(OneShotTest, InitOnAnUnsupportedProcessorCreatesNothing) {
  testing::buildAppliance(tree, testing::Board::Unsupported);
  auto r = zel("init");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "zel-module: unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are "
            "supported\n");
  // The processor has to be checked before anything is written, or a refused init would leave
  // files behind.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(OneShotTest, ApplyReportsBadConfigurationsAndTouchesNoHardware) {
  testing::buildAppliance(tree, testing::Board::N100);
  // Compared once at the end, so it covers all three refused runs.
  const auto before = testing::snapshotTree(tree.root());
  auto missing = zel("apply");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "zel-module: read config: open " + config.string() + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(config));

  std::string text = testing::defaultConfigText(6, 15);
  // 21 is the length of the text searched for, including its quotes and the 30. The new value 4 is
  // just below the lower bound of 5. If the default text changes, find gives npos and replace
  // throws instead of leaving the test without effect.
  text.replace(text.find("\"reapply_seconds\": 30"), 21, "\"reapply_seconds\": 4");
  testing::writeText(config, text);
  auto invalid = zel("apply");
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_EQ(invalid.err, "zel-module: reapply_seconds must be between 5 and 300\n");

  testing::writeText(config, R"({"enabled": true, "comment": "x"})");
  auto unknown = zel("apply");
  EXPECT_EQ(unknown.err, "zel-module: decode config: json: unknown field \"comment\"\n");
  // A refused file stays as it was written, unknown field included.
  EXPECT_EQ(testing::readText(config), R"({"enabled": true, "comment": "x"})");

  EXPECT_EQ(testing::snapshotTree(tree.root()), before);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(OneShotTest, RestoreSkipsStateFromOtherHardwareButNotOtherVersions) {
  testing::buildAppliance(tree, testing::Board::N100);
  const auto before = testing::snapshotTree(tree.root());
  // The state names an N150 while the tree is an N100, with a limit that would show in the
  // snapshot if it were restored.
  testing::writeText(
      state, R"({"version":1,"cpu_model":"Intel(R) N150","captured_at":"2026-01-01T00:00:00Z",)"
             R"("packages":[{"name":"package-0","long_uw":4000000}]})");
  // A state from another processor is no error for restore: it says so, writes nothing and exits
  // with 0.
  auto skipped = zel("restore");
  EXPECT_EQ(skipped.exitCode, 0);
  EXPECT_EQ(skipped.err,
            "zel-module: skipped restoring power and fan state captured on different hardware\n");

  // The same state does stop apply, which exits with 1 instead of overwriting or ignoring the
  // originals recorded there.
  testing::writeText(config, testing::defaultConfigText(6, 15));
  auto apply = zel("apply");
  EXPECT_EQ(apply.exitCode, 1);
  EXPECT_EQ(apply.err,
            "zel-module: original state CPU model does not match current CPU: "
            "state=\"Intel(R) N150\" current=\"Intel(R) N100\"\n");

  // The processor matches this time, so the version alone causes the refusal.
  testing::writeText(state, R"({"version":2,"cpu_model":"Intel(R) N100","packages":[]})");
  auto version = zel("restore");
  EXPECT_EQ(version.exitCode, 1);
  EXPECT_EQ(version.err, "zel-module: unsupported state version 2\n");
  fs::remove(config);
  EXPECT_EQ(testing::snapshotTree(tree.root()), before);
}

// A file-size limit makes the kernel refuse values longer than the ones in force, which shows
// which limit is written first and that a failed apply puts every package back.
TEST_F(OneShotTest, ApplyRefusedByTheKernelIsRolledBack) {
  tree.cpuinfo(testing::kModelN100);
  for (std::string dir : {"intel-rapl:0", "intel-rapl:1"}) {
    tree.raplZone({.dir = dir,
                   .name = dir == "intel-rapl:0" ? "package-0" : "package-1",
                   .constraints = {{"long_term", 6'000'000, 10'000'000},
                                   {"short_term", 9'000'000, 25'000'000}}});
  }
  // These are the limits already in force, so this first apply leaves the values as they are.
  std::string text = testing::defaultConfigText(6, 9);
  testing::writeText(config, text);
  // The state has to exist before the size limit applies: a state file is longer than 7 bytes, so
  // capturing it later would fail before any power limit was tried.
  ASSERT_EQ(zel("apply").exitCode, 0) << "captures the state while writes are unlimited";

  // In microwatts 10 W and 25 W take eight digits, one more than the limit of 7 bytes allows,
  // while the old 6000000 and 9000000 still fit and can be written back. The new PL1 of 10 W also
  // exceeds the PL2 of 9 W in force, so writing PL1 first would leave it above PL2.
  text.replace(text.find("\"pl1_w\": 6"), 10, "\"pl1_w\": 10");
  text.replace(text.find("\"pl2_w\": 9"), 10, "\"pl2_w\": 25");
  testing::writeText(config, text);
  const fs::path shortFile =
      tree.root() /
      "sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/constraint_1_power_limit_uw";
  // Going over the size limit raises SIGXFSZ, which would kill the process. Ignored signals stay
  // ignored across exec, so the write fails with an error instead. The word "limit" only fills $0;
  // "$@" starts at the executable.
  auto r = runCommand("bash", {"-c", "trap '' XFSZ; exec prlimit --fsize=7 \"$@\"", "limit",
                               ZEL_MODULE_BINARY, "apply", "--config", config.string(), "--state",
                               state.string(), "--sys-root", tree.root().string()});
  EXPECT_EQ(r.exitCode, 1);
  // PL2 rises above the PL1 in force, so it goes first, and fails first.
  EXPECT_EQ(r.err,
            "zel-module: set package-0 PL2: write " + shortFile.string() + ": file too large\n");
  // Both packages must show their old values, not just the one whose write failed.
  for (std::string dir : {"intel-rapl:0", "intel-rapl:1"}) {
    EXPECT_EQ(limit(dir, 0), "6000000") << dir;
    EXPECT_EQ(limit(dir, 1), "9000000") << dir;
  }
}

}  // namespace
}  // namespace zel
