/*
 * Tests hardware detection and the sequences that save a configuration and apply it, on fake
 * system trees in temporary directories. The detection tests map paths below a root, read the CPU
 * model and match it to a profile. The manager tests run load, save, apply and restore on an N100
 * tree, then check the config on disk, the power limit in the tree and the last recorded outcome.
 * An injected file layer lets them fail or hold chosen operations.
 */
#include "internal/appliance/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/appliance/identity.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;
using testing::HasMessage;
using ::testing::HasSubstr;
using testing::IsOk;

// An empty root and / both leave the path as it is. Under another root the path is cleaned and
// needs no leading slash, so sys//class/./hwmon/ below /tmp/t becomes /tmp/t/sys/class/hwmon; a
// relative root stays relative.
TEST(SystemRootTest, RootedMapsSystemPathsBelowTheRoot) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"", "/sys/class/hwmon", "/sys/class/hwmon"},
      {"/", "/sys/class/hwmon", "/sys/class/hwmon"},
      {"/tmp/t", "/proc/cpuinfo", "/tmp/t/proc/cpuinfo"},
      {"/tmp/t/", "/sys/class/hwmon", "/tmp/t/sys/class/hwmon"},
      {"/tmp/t", "sys//class/./hwmon/", "/tmp/t/sys/class/hwmon"},
      {"rel/tree", "/etc/hostname", "rel/tree/etc/hostname"},
  };
  for (const Case& c : cases) {
    const SystemRoot sys{.Root = c.root};
    EXPECT_EQ(sys.rooted(c.path), c.want) << c.root << " " << c.path;
  }
}

class CPUModelTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  SystemRoot sys;
  void SetUp() override { sys.Root = tmp.path().string(); }
};

// The blank model name and the line without a colon are skipped, and the key model with value 190
// is not mistaken for model name. The N100 line wins over the second processor's Other CPU, which
// comes later.
TEST_F(CPUModelTest, TakesTheFirstNonEmptyModelNameLine) {
  tree.writeFile("/proc/cpuinfo",
                 "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 190\n"
                 "model name\t:   \nno colon here\n"
                 "model name\t: Intel(R) N100\n\nprocessor\t: 1\nmodel name\t: Other CPU\n");
  auto model = CPUModel(sys);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(*model, "Intel(R) N100");
}

TEST_F(CPUModelTest, ReportsMissingAndBlankModels) {
  auto missing = CPUModel(sys);
  ASSERT_FALSE(missing);
  // The message gives both the system path asked for and the rooted path that was opened, and
  // errNotExist must stay detectable through that wrapping.
  EXPECT_EQ(missing.error().message(), "read /proc/cpuinfo: open " + sys.rooted("/proc/cpuinfo") +
                                           ": no such file or directory");
  EXPECT_TRUE(base::is(missing.error(), base::errNotExist));

  tree.writeFile("/proc/cpuinfo", "processor\t: 0\nmodel name\t:\t \nmodel\t: 190\n");
  auto blank = CPUModel(sys);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "CPU model name was not found in /proc/cpuinfo");
}

// Matching ignores case and extra spaces but needs whole model names: N1000 is not N100, and N305
// without i3 is refused. When two models appear, the one mentioned first decides, so N150 (N100
// stepping) gives n150 and N100 N150 gives n100.
TEST(DetectProfileTest, PicksTheSupportedProcessors) {
  struct Case {
    std::string model;
    std::string id;  // empty: unsupported
  } cases[] = {
      {"Intel(R) N100", "n100"},
      {"Intel(R) N150", "n150"},
      {"Intel(R) Core(TM) i3-N305", "n305"},
      {"  Intel(R)   Core(TM)  I3-n305  ", "n305"},
      {"Intel Core i3 N305", "n305"},
      {"Intel(R) N150 (N100 stepping)", "n150"},
      {"Intel(R) N100 N150", "n100"},
      {"intel-n100@3.4GHz", "n100"},
      {"Intel(R) N305", ""},
      {"Intel(R) N1000", ""},
      {"Intel(R) N97", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto profile = DetectProfile(c.model);
    if (c.id.empty()) {
      EXPECT_FALSE(profile) << c.model;
    } else {
      ASSERT_TRUE(profile) << c.model << ": " << profile.error().message();
      EXPECT_EQ(profile->ID, c.id) << c.model;
    }
  }
}

TEST(DetectProfileTest, UnsupportedMessageQuotesTheTrimmedModel) {
  auto profile = DetectProfile("  Intel(R) N97\n");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(),
            "unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are supported");
  auto quoted = DetectProfile("AMD \"Ryzen\"\t9");
  ASSERT_FALSE(quoted);
  EXPECT_THAT(quoted.error().message(), HasSubstr("\"AMD \\\"Ryzen\\\"\\t9\""));
}

TEST(DetectProfileTest, DetectedProfileCarriesItsRowAndPresets) {
  auto profile = DetectProfile("Intel(R) N150");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Display, "Intel Processor N150");
  EXPECT_EQ(profile->MaxPL1, 15);
  EXPECT_EQ(profile->PowerPresets->at("performance").PL1W, 15);
  // Compares the entire text, so member order counts as well: presets come out sorted by name, and
  // renaming or moving a field breaks this test.
  EXPECT_EQ(base::json::marshal(*profile),
            "{\"id\":\"n150\",\"display\":\"Intel Processor N150\",\"default_pl1_w\":6,"
            "\"default_pl2_w\":15,\"min_pl1_w\":4,\"max_pl1_w\":15,\"max_pl2_w\":25,"
            "\"power_presets\":{\"performance\":{\"pl1_w\":15,\"pl2_w\":25},"
            "\"saving\":{\"pl1_w\":4,\"pl2_w\":8},\"standard\":{\"pl1_w\":6,\"pl2_w\":15}}}");
}

TEST(NormalizeCPUModelTest, CollapsesSpaceAndLowerCases) {
  EXPECT_EQ(normalizeCPUModel("  Intel(R)\t\tCore(TM)   i3-N305\n"), "intel(r) core(tm) i3-n305");
  EXPECT_EQ(normalizeCPUModel(""), "");
}

TEST(SystemRootTest, GlobbingGoesThroughTheFileSeam) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeFiles files;
  const SystemRoot sys{.Root = tmp.path().string(), .files = &files};
  // Shows that the tree has readings at first, so the empty list below comes from the refused
  // directory listing and not from a bare tree.
  ASSERT_THAT(temperatures(sys), ::testing::Not(::testing::IsEmpty()));
  files.fail(testing::FakeFiles::Op::readDir, "/sys/class/hwmon", EACCES);
  EXPECT_THAT(temperatures(sys), ::testing::IsEmpty());
}

// The Manager's sequences on an N100 tree, with the file seam and a stepped clock.
class ManagerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  // files, clock and warnings stand before m because m.sys keeps pointers to the first two and its
  // callback writes to the third; they must outlive the manager.
  testing::FakeFiles files;
  testing::FakeClock clock;
  std::vector<std::string> warnings;
  Manager m;
  fs::path config = tmp.path() / "etc/config.json";

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys = {.Root = tree.root().string(),
             .files = &files,
             .clock = &clock,
             .warn = [this](const Error& err) { warnings.push_back(err.message()); }};
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "var/original-power.json").string();
  }

  // Reads the limit back from the tree instead of trusting the manager's outcome, in whole watts:
  // 6000000 microwatts give 6, and a fraction is cut off. Failed discovery records a test failure
  // and returns -1.
  int64_t pl1W() {
    auto packages = DiscoverPackages(m.sys);
    EXPECT_THAT(packages, IsOk());
    return packages ? packages->front().Long->CurrentUW / kMicrowattsPerWatt : -1;
  }

  Config stored() {
    auto cfg = m.LoadConfig();
    EXPECT_THAT(cfg, IsOk());
    return cfg.value_or(Config{});
  }
};

TEST_F(ManagerTest, SavesThatLandButAreNotDurableCountAsSaved) {
  files.notDurable("config.json");
  files.notDurable("original-power.json");
  ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  EXPECT_EQ(pl1W(), 6);

  Config cfg = stored();
  cfg.PL1W = 8;
  // Moves the time so that lastApply == now proves the save's own apply was recorded, not the
  // earlier one.
  clock.advance(std::chrono::seconds(5));
  ASSERT_THAT(m.SaveAndApply(cfg), IsOk());
  EXPECT_EQ(pl1W(), 8);
  EXPECT_EQ(stored().PL1W, 8);
  EXPECT_EQ(m.lastOutcome().lastError, "");
  EXPECT_EQ(m.lastOutcome().lastApply, clock.now());

  ASSERT_THAT(m.SaveGlobalConfig({.Enabled = true, .PL1W = 9, .PL2W = 15, .ReapplySeconds = 30}),
              IsOk());
  EXPECT_EQ(pl1W(), 9);

  // Created, captured, saved, saved: each reported once, none as a failure.
  ASSERT_EQ(warnings.size(), 4u);
  for (const std::string& warning : warnings) {
    EXPECT_THAT(warning, HasSubstr("is saved, but may not survive a power loss"));
  }
}

TEST_F(ManagerTest, DisableAndRestoreFailuresBeforeTheRestoreKeepTheRecordedOutcome) {
  // Taken before the first apply, as the limit that the final restore must bring back.
  const int64_t original = pl1W();
  ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
  ASSERT_THAT(m.ApplyCurrent(), IsOk());
  const base::Time applied = m.lastOutcome().lastApply;
  testing::writeText(config, testing::defaultConfigText(50, 60));
  // 50 W is out of range for PL1, so this apply records an error while lastApply keeps the time of
  // the good one.
  const Error invalid = m.ApplyCurrent();
  ASSERT_THAT(invalid, HasMessage(HasSubstr("PL1 must be between")));

  // Unreadable, invalid, and valid but not writable: the outcome stays the apply's.
  fs::remove(config);
  EXPECT_THAT(m.DisableAndRestore(), HasMessage(HasSubstr("read config: ")));
  testing::writeText(config, "{");
  EXPECT_THAT(m.DisableAndRestore(), HasMessage("decode config: unexpected EOF"));
  testing::writeText(config, testing::defaultConfigText(50, 60));
  EXPECT_THAT(m.DisableAndRestore(), HasMessage(invalid.message()));
  // Valid again, so the attempt gets past validation and fails at the injected write.
  testing::writeText(config, testing::defaultConfigText(8, 15));
  files.fail(testing::FakeFiles::Op::replace, "config.json", EACCES);
  EXPECT_THAT(m.DisableAndRestore(), HasMessage(HasSubstr("permission denied")));
  EXPECT_EQ(m.lastOutcome().lastError, invalid.message());
  EXPECT_EQ(m.lastOutcome().lastApply, applied);
  EXPECT_TRUE(stored().Enabled);

  files.clearInjections();
  ASSERT_THAT(m.DisableAndRestore(), IsOk());
  EXPECT_EQ(m.lastOutcome().lastError, "");
  EXPECT_FALSE(stored().Enabled);
  EXPECT_EQ(pl1W(), original) << "the captured limit is back";
}

TEST_F(ManagerTest, MigrationNeverWritesAnOlderDocumentOverASave) {
  // A document from before fan curves: loading it migrates and rewrites it.
  testing::writeText(config, R"({"enabled":true,"pl1_w":6,"pl2_w":15,"reapply_seconds":30})");
  // Stops the loader inside its read, between taking in the old text and writing the migrated one,
  // which is the moment a save could be overwritten.
  files.holdNextRead("config.json");
  base::Result<Config> migrated;
  std::jthread loader([&] { migrated = m.LoadOrCreateConfig(); });
  ASSERT_TRUE(files.waitUntilHeld()) << "the loader read the old document";

  // A save that arrives while the loader holds the old document must come after it.
  Config newer = DefaultConfig(profileTable()[1]);
  newer.PL1W = 9;
  // launch::async is needed: a deferred task would not start, and wait_for would return deferred,
  // not timeout.
  auto save = std::async(std::launch::async, [&] { return m.SaveAndApply(newer); });
  // The timeout is the passing result: the save must still be waiting for the loader, so a good
  // run spends a full second here.
  EXPECT_EQ(save.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
      << "the save ran while the migration was under way";
  files.release();
  loader.join();
  ASSERT_THAT(migrated, IsOk());
  ASSERT_THAT(save.get(), IsOk());
  EXPECT_EQ(stored().PL1W, 9);
  EXPECT_EQ(pl1W(), 9);
}

}  // namespace
}  // namespace zel::appliance
