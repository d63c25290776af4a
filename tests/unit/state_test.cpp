// The original power state file, power apply with rollback, restore, and the operations that
// record their outcome.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/appliance/manager.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using testing::IsOk;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs a Manager against a fake sysfs tree in a temporary directory. Writes made through `files`
// are recorded and can be made to fail, and they reach the tree, where limit() reads them back.
// `tmp` comes first because the tree and both paths are built from it.
class StateTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  Manager m;
  testing::FakeFiles files;
  fs::path config = tmp.path() / "config.json";
  fs::path state = tmp.path() / "state/original-power.json";

  void SetUp() override {
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = state.string();
    m.sys.files = &files;
    tree.cpuinfo(testing::kModelN100);
    // These 6 W and 25 W are the original limits that most restores below must bring back. The
    // tree holds microwatts, the configuration whole watts.
    addZone("intel-rapl:0", "package-0", 6'000'000, 25'000'000);
  }

  // Constraint 0 is the long-term limit and constraint 1 the short-term one. Without a value for
  // shortUW the second constraint is left out altogether.
  void addZone(std::string dir, std::string name, int64_t longUW, std::optional<int64_t> shortUW) {
    testing::RaplZoneSpec zone{.dir = std::move(dir),
                               .name = std::move(name),
                               .constraints = {{"long_term", longUW, 25'000'000}}};
    if (shortUW) {
      zone.constraints.push_back({"short_term", shortUW, 35'000'000});
    }
    tree.raplZone(zone);
  }

  // A file that cannot be read yields a marker text, so the comparison fails with a readable
  // message.
  std::string limit(std::string_view dir, int constraint) {
    return base::readTrim(m.sys.rooted(fmt::format("/sys/devices/virtual/powercap/intel-rapl/{}/"
                                                   "constraint_{}_power_limit_uw",
                                                   dir, constraint)))
        .value_or("<unreadable>");
  }

  // Writes the document straight to disk, past the manager's own saving and checking. The ASSERT
  // inside returns from this helper alone, so a failed write does not end the calling test.
  void writeConfig(int64_t pl1, int64_t pl2, bool enabled = true) {
    Config cfg = DefaultConfig(profileTable()[1]);
    cfg.Enabled = enabled;
    cfg.PL1W = pl1;
    cfg.PL2W = pl2;
    ASSERT_THAT(base::writeJSONAtomic(config.string(), cfg, 0600), IsOk());
  }
};

// The state must hold the limits read before the first write, 6 W and 25 W, and not the 8 W and 20
// W being applied.
TEST_F(StateTest, FirstApplyCapturesTheOriginalLimitsOnce) {
  writeConfig(8, 20);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  EXPECT_EQ(limit("intel-rapl:0", 0), "8000000");
  EXPECT_EQ(limit("intel-rapl:0", 1), "20000000");

  // The text is compared in two pieces around captured_at, whose value differs from run to run.
  const std::string saved = testing::readText(state);
  EXPECT_THAT(saved,
              ::testing::StartsWith("{\n  \"version\": 1,\n  \"cpu_model\": \"Intel(R) N100\",\n"
                                    "  \"captured_at\": \""));
  EXPECT_THAT(saved, HasSubstr("\"packages\": [\n    {\n      \"name\": \"package-0\",\n"
                               "      \"long_uw\": 6000000,\n      \"short_uw\": 25000000\n    }\n"
                               "  ]\n}\n"));
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = loadOriginalState(m.sys, m.StatePath);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->CapturedAt.isZero());

  // By now the hardware holds 8 W and 20 W. Capturing again would save those as the originals, and
  // the restore below would bring back 8 W instead of 6 W.
  writeConfig(10, 25);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  EXPECT_EQ(testing::readText(state), saved);

  ASSERT_THAT(m.Restore(), IsOk());
  EXPECT_EQ(limit("intel-rapl:0", 0), "6000000");
  EXPECT_EQ(limit("intel-rapl:0", 1), "25000000");
  EXPECT_EQ(testing::readText(state), saved) << "restore keeps the state file";
}

TEST_F(StateTest, PackageWithoutShortTermIsSavedAndRestoredWithTheLongLimitOnly) {
  // Both the device directory and its entry under class are removed, so the zone can be built
  // again without a short-term constraint.
  tree.remove("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0");
  tree.remove("/sys/class/powercap/intel-rapl:0");
  addZone("intel-rapl:0", "package-0", 6'000'000, std::nullopt);
  writeConfig(8, 20);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  // The closing brace right after long_uw shows that no short_uw key is written, not even as zero.
  EXPECT_THAT(testing::readText(state), HasSubstr("\"long_uw\": 6000000\n    }"));
  EXPECT_EQ(limit("intel-rapl:0", 0), "8000000");
  // Clearing the record leaves just the restore's writes to count: one, for the long limit.
  files.clearWrites();
  ASSERT_THAT(m.Restore(), IsOk());
  EXPECT_EQ(files.writes().size(), 1u);
  EXPECT_EQ(limit("intel-rapl:0", 0), "6000000");
}

TEST_F(StateTest, StateFromAnotherProcessorBlocksApplyAndRestore) {
  writeConfig(8, 20);
  // The unknown "extra" key and the time with a fraction and an offset must both decode, or the
  // error would be about decoding and not about the processor.
  testing::writeText(
      state,
      R"({"version":1,"cpu_model":"Intel(R) Core(TM) i3-N305","captured_at":"2026-01-02T03:04:05.5+01:00","packages":[{"name":"package-0","long_uw":15000000}],"extra":"ignored"})");
  const std::string mismatch =
      "original state CPU model does not match current CPU: state=\"Intel(R) Core(TM) i3-N305\" "
      "current=\"Intel(R) N100\"";
  for (auto op : {&Manager::ApplyCurrent, &Manager::Restore}) {
    Error err = (m.*op)();
    EXPECT_EQ(err.message(), mismatch);
    // The message carries both model names, so callers recognise the mismatch by
    // errCPUModelMismatch and not by its text.
    EXPECT_TRUE(base::is(err, errCPUModelMismatch));
  }
  Error fanCheck = validateSavedHardwareIfAvailable(m.sys, m.StatePath);
  EXPECT_TRUE(base::is(fanCheck, errCPUModelMismatch));
  // The refusal comes before any write, which leaves the hardware on the limits it had.
  EXPECT_EQ(files.writes().size(), 0u);
  EXPECT_EQ(limit("intel-rapl:0", 0), "6000000");
}

// An empty error marks a file that must be accepted. That case also shows that models match
// regardless of letter case and extra spaces: "  intel(r)   N100 " stands for "Intel(R) N100".
TEST_F(StateTest, RefusesStateFilesItCannotTrust) {
  writeConfig(8, 20);
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"version":1,"cpu_model":"  intel(r)   N100 ","packages":[{"name":"package-0","long_uw":7000000}]})",
       ""},
      {R"({"version":1,"cpu_model":"","packages":[]})",
       "original state has no CPU model; refusing to reuse it"},
      {R"({"version":1,"packages":[]})", "original state has no CPU model; refusing to reuse it"},
      {R"({"version":2,"cpu_model":"Intel(R) N100"})", "unsupported state version 2"},
      {R"({"version":1,"cpu_model":"Intel(R) N100"} {})",
       "decode state: invalid character '{' after top-level value"},
      {"", "decode state: unexpected end of JSON input"},
      {"not json", "decode state: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::writeText(state, c.content);
    files.clearWrites();
    Error apply = m.ApplyCurrent();
    if (c.error.empty()) {
      EXPECT_FALSE(apply) << apply.message();
      ASSERT_THAT(m.Restore(), IsOk());
      // The 7 W can come from nowhere but the file, as the tree started at 6 W. So the apply kept
      // the existing state and captured nothing new.
      EXPECT_EQ(limit("intel-rapl:0", 0), "7000000");
      continue;
    }
    // For decoding errors just the prefix is compared, so the parser's detail after it may differ
    // from the table.
    if (c.error.starts_with("decode state")) {
      EXPECT_THAT(apply.message(), ::testing::StartsWith("decode state: "));
    } else {
      EXPECT_EQ(apply.message(), c.error);
    }
    // Apply, restore and the separate check must refuse with the same words. The write count below
    // covers all three calls, since it was cleared before the first.
    EXPECT_EQ(m.Restore().message(), apply.message());
    EXPECT_EQ(validateSavedHardwareIfAvailable(m.sys, m.StatePath).message(), apply.message());
    EXPECT_EQ(files.writes().size(), 0u);
    EXPECT_EQ(testing::readText(state), c.content) << "the state file is never replaced";
  }
}

TEST_F(StateTest, FailedApplyRollsEveryPackageBackToItsPreviousLimits) {
  addZone("intel-rapl:1", "package-1", 7'000'000, 20'000'000);
  writeConfig(8, 20);
  // This apply moves the limits away from the originals: package-0 goes from 6 W and 25 W to 8 W
  // and 20 W. Without it, a rollback to the originals would look the same as one to the previous
  // limits.
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  ASSERT_EQ(limit("intel-rapl:1", 0), "8000000");

  // The second package refuses its new PL1; the first was already written.
  files.fail(testing::FakeFiles::Op::write, "intel-rapl:1/constraint_0_power_limit_uw", EIO);
  writeConfig(10, 25);
  Error err = m.ApplyCurrent();
  EXPECT_EQ(err.message(), "set package-1 PL1: write " +
                               m.sys.rooted("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/"
                                            "constraint_0_power_limit_uw") +
                               ": input/output error");
  // Back to the limits of just before this apply, not the captured originals.
  EXPECT_EQ(limit("intel-rapl:0", 0), "8000000");
  // The short limit tells the cases apart as well: 25 W is both the original and the newly
  // requested value, so 20 W can only be the previous one.
  EXPECT_EQ(limit("intel-rapl:0", 1), "20000000");
  EXPECT_EQ(limit("intel-rapl:1", 0), "8000000");
  EXPECT_EQ(limit("intel-rapl:1", 1), "20000000");
  EXPECT_EQ(m.lastOutcome().lastError, err.message());
}

// Each of the three packages takes a different path: package-0 fails to write, package-1 is gone
// and package-2 must still get its originals back.
TEST_F(StateTest, RestoreCarriesOnPastMissingAndFailingPackages) {
  addZone("intel-rapl:1", "package-1", 7'000'000, 20'000'000);
  addZone("intel-rapl:2", "package-2", 5'000'000, 10'000'000);
  writeConfig(8, 20);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());

  // The package goes after the capture, so the state file still names it when the restore looks
  // for it.
  tree.remove("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:1");
  tree.remove("/sys/class/powercap/intel-rapl:1");
  files.fail(testing::FakeFiles::Op::write, "intel-rapl:0/constraint_0_power_limit_uw", EIO);
  Error err = m.Restore();
  // The failures are joined into one error with a cause for each, and its message lists them on
  // separate lines in package order.
  EXPECT_EQ(err.causes().size(), 2u);
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("set package-0 PL1: write .*: input/output "
                                                     "error\nRAPL package package-1 is no longer "
                                                     "present"));
  EXPECT_EQ(limit("intel-rapl:2", 0), "5000000");
  EXPECT_EQ(limit("intel-rapl:2", 1), "10000000");
  EXPECT_EQ(m.lastOutcome().lastError, err.message());
}

// Having no state file means nothing was ever changed, so restore reports success and does not
// create one.
TEST_F(StateTest, RestoreWithoutStateWritesNothing) {
  ASSERT_THAT(m.Restore(), IsOk());
  EXPECT_EQ(files.writes().size(), 0u);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(StateTest, DisabledPowerControlRestoresInsteadOfApplying) {
  writeConfig(8, 20, /*enabled=*/false);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  EXPECT_EQ(files.writes().size(), 0u) << "nothing captured, nothing to restore";
  EXPECT_FALSE(fs::exists(state));
  // The time of the last apply is set even though no limit was written: with power control off, a
  // restore that had nothing to do counts as a successful apply.
  EXPECT_FALSE(m.lastOutcome().lastApply.isZero());

  writeConfig(8, 20);
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  // Saving with control off stores the new 9 W and 21 W but does not write them to the hardware,
  // which goes back to the captured 6 W and 25 W.
  ASSERT_THAT(m.SaveGlobalConfig({.Enabled = false, .PL1W = 9, .PL2W = 21, .ReapplySeconds = 60}),
              IsOk());
  EXPECT_EQ(limit("intel-rapl:0", 0), "6000000");
  EXPECT_EQ(limit("intel-rapl:0", 1), "25000000");
  auto stored = m.LoadConfig();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->PL1W, 9);
  EXPECT_EQ(stored->ReapplySeconds, 60);
}

TEST_F(StateTest, OperationsRecordTheirOutcome) {
  writeConfig(8, 20);
  const std::string original = testing::readText(config);

  // An invalid document is neither applied nor saved.
  Config bad = DefaultConfig(profileTable()[1]);
  // One watt above the 10 W maximum of this processor, so validation has to reject it.
  bad.PL1W = 11;
  Error err = m.SaveAndApply(bad);
  EXPECT_EQ(err.message(), "PL1 must be between 4W and 10W for Intel Processor N100");
  EXPECT_EQ(m.lastOutcome().lastError, err.message());
  // The time is still zero because no apply has succeeded yet, while the error is recorded all the
  // same.
  EXPECT_TRUE(m.lastOutcome().lastApply.isZero());
  EXPECT_EQ(testing::readText(config), original);
  EXPECT_EQ(files.writes().size(), 0u);

  // A valid one is saved (normalised) and applied; success clears the error.
  Config good = DefaultConfig(profileTable()[1]);
  good.PL1W = 9;
  good.PL2W = 19;
  // This button action does not survive normalising, so its absence from the stored text below
  // shows that the document was normalised before it was saved.
  good.GPIO.Buttons->front().Actions.Short = "log";
  ASSERT_THAT(m.SaveAndApply(good), IsOk());
  EXPECT_EQ(m.lastOutcome().lastError, "");
  const base::Time applied = m.lastOutcome().lastApply;
  EXPECT_FALSE(applied.isZero());
  EXPECT_EQ(limit("intel-rapl:0", 0), "9000000");
  EXPECT_THAT(testing::readText(config), ::testing::Not(HasSubstr("\"log\"")));

  // A failed restore keeps the time of the last apply and reports the error.
  files.fail(testing::FakeFiles::Op::write, "constraint_1_power_limit_uw", EIO);
  EXPECT_TRUE(m.Restore());
  EXPECT_THAT(m.lastOutcome().lastError, HasSubstr("set package-0 PL2"));
  EXPECT_EQ(m.lastOutcome().lastApply, applied);

  // Switching off is written in all three places even when the restore then fails.
  EXPECT_TRUE(m.DisableAndRestore());
  auto stored = m.LoadConfig();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Enabled);
  EXPECT_FALSE(stored->Fan.Enabled);
  EXPECT_FALSE(stored->GPIO.Enabled);

  // With the failure lifted, the same call can be repeated: it succeeds, clears the recorded error
  // and brings the short limit from 19 W back to 25 W, using the state captured by the first
  // apply.
  files.clearInjections();
  ASSERT_THAT(m.DisableAndRestore(), IsOk());
  EXPECT_EQ(m.lastOutcome().lastError, "");
  EXPECT_EQ(limit("intel-rapl:0", 1), "25000000");
}

TEST_F(StateTest, ApplyRefusesAnInvalidStoredDocumentWithoutTouchingHardware) {
  Config cfg = DefaultConfig(profileTable()[1]);
  // One below the lowest accepted value. The check has to come before the capture, which is why no
  // state file may exist afterwards.
  cfg.ReapplySeconds = 4;
  ASSERT_THAT(base::writeJSONAtomic(config.string(), cfg, 0600), IsOk());
  EXPECT_EQ(m.ApplyCurrent().message(), "reapply_seconds must be between 5 and 300");
  EXPECT_EQ(files.writes().size(), 0u);
  EXPECT_FALSE(fs::exists(state));

  // A missing configuration is an error for apply, with the path in the message, and not a reason
  // to fall back to defaults.
  fs::remove(config);
  EXPECT_EQ(m.ApplyCurrent().message(),
            "read config: open " + config.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(config)) << "apply never creates the configuration";
}

}  // namespace
}  // namespace zel::appliance
