/*
 * Checks the appliance's configuration from JSON text to file on disk: the defaults, the
 * normalising of earlier or incomplete documents, the validation of power limits, and when a load
 * reads the file again. The first tests work on values alone, through helpers that decode,
 * normalise and flatten curves. The fixture then points a Manager at a generated system tree and a
 * temporary configuration path, so that loads, migrations and refusals can be judged by the bytes,
 * modes and inode left behind. A derived fixture adds a clock set ahead for the cache tests, and
 * the last test replaces files and clock by fakes to pin the cache's timing rule.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/appliance/manager.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using testing::IsOk;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tells a file replaced by a rename from one left alone: the replacement exists beside the old
// file before the rename, so its number differs. If stat fails, the expectation is recorded and
// the zeroed struct gives 0.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Runs the two steps by hand, without a Manager or a file. A decoding error fails the test but
// does not stop it, so normalising still runs on whatever was filled in. `changed` may be null
// when the caller does not care whether normalising altered anything.
Config decodeNormalized(std::string_view text, bool* changed = nullptr) {
  Config cfg;
  Error err = base::json::decode(text, cfg, {.strict = true});
  EXPECT_FALSE(err) << err.message();
  bool c = normalizeConfig(cfg);
  if (changed != nullptr) {
    *changed = c;
  }
  return cfg;
}

// Flattens a curve into pairs, which gtest can compare and print. An absent curve and an empty one
// both give an empty vector, so a test that must tell them apart has to look at the optional
// itself.
std::vector<std::pair<double, int64_t>> points(const std::optional<std::vector<FanPoint>>& curve) {
  std::vector<std::pair<double, int64_t>> out;
  // value_or returns a vector by value, and the range-for keeps that temporary alive until the
  // loop ends.
  for (const FanPoint& p : curve.value_or(std::vector<FanPoint>{})) {
    out.emplace_back(p.TempC, p.PWMPercent);
  }
  return out;
}

TEST(DefaultConfigTest, WritesTheDocumentByteForByte) {
  for (const Profile& profile : profileTable()) {
    SCOPED_TRACE(profile.ID);
    // The newline is added here because the expected text is that of a whole file, which ends in
    // one.
    EXPECT_EQ(base::json::marshalIndent(DefaultConfig(profile)) + "\n",
              testing::defaultConfigText(profile.DefaultPL1, profile.DefaultPL2));
  }
}

// The rows show the rule point by point: 25 degrees gets the minimum but at least 30, 35 degrees
// the minimum but at least 85, and 50 degrees always 100. A minimum of 90 thus lifts the first two
// points to 90, while 150 is cut to 100 and -5 ends up at 30.
TEST(DefaultConfigTest, StorageCurveFollowsTheMinimumDuty) {
  using P = std::pair<double, int64_t>;
  struct Case {
    int64_t min;
    std::vector<P> want;
  } cases[] = {
      {60, {{25, 60}, {35, 85}, {50, 100}}}, {20, {{25, 30}, {35, 85}, {50, 100}}},
      {90, {{25, 90}, {35, 90}, {50, 100}}}, {150, {{25, 100}, {35, 100}, {50, 100}}},
      {-5, {{25, 30}, {35, 85}, {50, 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(points(defaultStorageFanCurve(c.min)), c.want) << c.min;
  }
}

TEST(NormalizeConfigTest, FillsAnEmptyDocumentWithDefaultSections) {
  bool changed = false;
  Config cfg = decodeNormalized("{}", &changed);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(cfg.Enabled);
  // The global numbers stay zero: normalising fills in sections but does not invent power limits
  // or an interval.
  EXPECT_EQ(cfg.PL1W, 0);
  EXPECT_EQ(cfg.ReapplySeconds, 0);
  FanConfig want = DefaultFanConfig();
  // Absent fan lists come out present and empty.
  want.CPUFanIDs = want.HDDFanIDs = want.NVMeFanIDs = std::vector<std::string>{};
  // Comparing the JSON covers each serialised field at once and still tells a null list from an
  // empty one.
  EXPECT_EQ(base::json::marshal(cfg.Fan), base::json::marshal(want));
  EXPECT_EQ(base::json::marshal(cfg.GPIO), base::json::marshal(DefaultGPIOConfig()));

  // A normalised document normalises to itself.
  Config again = cfg;
  // The second pass must report no change, or a migration would never settle and each load would
  // find something to rewrite.
  EXPECT_FALSE(normalizeConfig(again));
  EXPECT_EQ(base::json::marshal(again), base::json::marshal(cfg));
}

// Each row gives only the "fan" object; the loop wraps it in a document with a gpio section, and
// `check` looks at the normalised result.
TEST(NormalizeConfigTest, MigratesEarlierFanSections) {
  struct Case {
    std::string name;
    std::string fan;  // the "fan" object of the document
    std::function<void(const FanConfig&)> check;
  } cases[] = {
      {"single device becomes every list",
       R"({"enabled":true,"device_id":"fan2","min_pwm_percent":40})",
       [](const FanConfig& f) {
         EXPECT_TRUE(f.Enabled);
         EXPECT_EQ(f.DeviceID, "fan2");
         EXPECT_THAT(*f.CPUFanIDs, ElementsAre("fan2"));
         EXPECT_THAT(*f.HDDFanIDs, ElementsAre("fan2"));
         EXPECT_THAT(*f.NVMeFanIDs, ElementsAre("fan2"));
         // A section without curves is replaced by defaults, its own minimum included.
         EXPECT_EQ(f.MinPWMPercent, 60);
         EXPECT_EQ(points(f.Curve).size(), 4u);
       }},
      {"device id ignored when a list is present",
       R"({"device_id":"fan2","cpu_fan_ids":[],"curve":[]})",
       [](const FanConfig& f) {
         // A single list in the document, even an empty one, is enough to disable device_id for
         // the other lists too: hdd_fan_ids is absent here and still does not become "fan2".
         EXPECT_THAT(*f.CPUFanIDs, ::testing::IsEmpty());
         EXPECT_THAT(*f.HDDFanIDs, ::testing::IsEmpty());
       }},
      {"disk curve becomes the hdd curve",
       R"({"curve":[{"temp_c":40,"pwm_percent":50}],"disk_curve":[{"temp_c":30,"pwm_percent":45},{"temp_c":45.5,"pwm_percent":100}]})",
       [](const FanConfig& f) {
         using P = std::pair<double, int64_t>;
         EXPECT_EQ(points(f.HDDCurve), (std::vector<P>{{30, 45}, {45.5, 100}}));
         // The old field has to be emptied after the move, otherwise the next save would write
         // both curves.
         EXPECT_FALSE(f.DiskCurve);
         EXPECT_THAT(base::json::marshal(f), ::testing::Not(HasSubstr("disk_curve")));
       }},
      {"nvme curve from the section's own minimum",
       R"({"curve":[{"temp_c":40,"pwm_percent":50}],"min_pwm_percent":20})",
       [](const FanConfig& f) {
         using P = std::pair<double, int64_t>;
         // The minimum of 20 is below the floor of 30 for the first point, so this is the same
         // curve as defaultStorageFanCurve(20) gives. Had the default minimum of 60 been used, it
         // would start at 60.
         EXPECT_EQ(points(f.NVMeCurve), (std::vector<P>{{25, 30}, {35, 85}, {50, 100}}));
         EXPECT_EQ(points(f.HDDCurve), (std::vector<P>{{25, 30}, {35, 85}, {50, 100}}));
         EXPECT_EQ(points(f.Curve), (std::vector<P>{{40, 50}}));
       }},
      {"lists are trimmed and de-duplicated",
       R"({"curve":[],"cpu_fan_ids":[" a ","a","","b"],"hdd_slot_ids":["front-2"]})",
       [](const FanConfig& f) {
         // " a " is trimmed before duplicates are looked for, so it meets the second "a"; the
         // empty entry is dropped and the order of first appearance stays.
         EXPECT_THAT(*f.CPUFanIDs, ElementsAre("a", "b"));
         EXPECT_THAT(*f.HDDSlotIDs, ElementsAre("front-2"));
         // An absent slot list is filled with all four M.2 slots, whereas the HDD list that was
         // given is kept as it is.
         EXPECT_THAT(*f.NVMeSlotIDs, ElementsAre("m2-1", "m2-2", "m2-3", "m2-4"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    Config cfg =
        decodeNormalized(R"({"gpio":{"version":1,"buttons":[]},"fan":)" + c.fan + "}", &changed);
    EXPECT_TRUE(changed);
    c.check(cfg.Fan);
  }
}

TEST(NormalizeConfigTest, ShortPressesNeverRunAnAction) {
  bool changed = false;
  Config cfg = decodeNormalized(
      R"({"fan":{"curve":[],"hdd_curve":[],"nvme_curve":[],"hdd_slot_ids":[],"nvme_slot_ids":[],
          "cpu_fan_ids":[],"hdd_fan_ids":[],"nvme_fan_ids":[]},
          "gpio":{"version":1,"buttons":[{"id":"copy","actions":{"short":"log","hold_3s":"log"}},
                                         {"id":"network","actions":{"short":"none"}}]}})",
      &changed);
  EXPECT_TRUE(changed);
  // Only the short press is reset; the same action on the 3 s hold of that button survives.
  EXPECT_EQ((*cfg.GPIO.Buttons)[0].Actions.Short, "none");
  EXPECT_EQ((*cfg.GPIO.Buttons)[0].Actions.Hold3S, "log");
  Config again = cfg;
  EXPECT_FALSE(normalizeConfig(again));
}

// A Manager whose system root, configuration and state all lie in one temporary directory. `tmp`
// must stay the first member: the initialisers of `tree` and `config` use its path, and being
// destroyed last it outlives both.
class ConfigFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  Manager m;
  fs::path config = tmp.path() / "etc/zel-module/config.json";

  void SetUp() override {
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "var/state.json").string();
    tree.cpuinfo(testing::kModelN100);
    // Each constraint is name, current limit, hardware maximum, in microwatts: 6 W of at most 10 W
    // long-term, and 25 W of at most 25 W short-term. The validation tests below count on these
    // maxima.
    tree.raplZone({.dir = "intel-rapl:0",
                   .name = "package-0",
                   .constraints = {{"long_term", 6'000'000, 10'000'000},
                                   {"short_term", 25'000'000, 25'000'000}}});
  }
};

TEST_F(ConfigFileTest, CreatesTheDefaultFileWithPrivateModes) {
  auto cfg = m.LoadOrCreateConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(testing::readText(config), testing::defaultConfigText(6, 15));
  // Compared for equality, so one extra bit for group or others fails the test. The directory is
  // checked the same way, since the load has to create it too.
  EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(config.parent_path()).permissions(), fs::perms::owner_all);

  // The null lists of the file read back as empty lists.
  auto loaded = m.LoadConfig();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->Fan.CPUFanIDs);
  EXPECT_THAT(*loaded->Fan.CPUFanIDs, ::testing::IsEmpty());
  EXPECT_THAT(validateGlobal(m.sys, *loaded), IsOk());

  // A second load leaves the file alone.
  const ino_t inode = inodeOf(config);
  ASSERT_TRUE(m.LoadOrCreateConfig());
  EXPECT_EQ(inodeOf(config), inode);
}

TEST_F(ConfigFileTest, MigratesOnceAndThenLeavesTheFileAlone) {
  testing::writeText(config, R"({"enabled":true,"pl1_w":8,"pl2_w":20,"reapply_seconds":60,
                   "fan":{"enabled":false,"device_id":"fan2","curve":[{"temp_c":40,"pwm_percent":60}],
                          "disk_curve":[{"temp_c":30,"pwm_percent":50}]}} trailing text is not read)");
  auto cfg = m.LoadOrCreateConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string migrated = testing::readText(config);
  EXPECT_THAT(migrated, HasSubstr("\"cpu_fan_ids\": [\n      \"fan2\"\n    ],"));
  EXPECT_THAT(migrated, ::testing::Not(HasSubstr("disk_curve")));
  EXPECT_THAT(migrated, ::testing::EndsWith("}\n"));
  // What the caller receives and what was written must be the same document, not merely equivalent
  // ones.
  EXPECT_EQ(base::json::marshalIndent(*cfg) + "\n", migrated);

  const ino_t inode = inodeOf(config);
  ASSERT_TRUE(m.LoadOrCreateConfig());
  // Equal text alone would not show a rewrite with identical content; the unchanged inode rules
  // out a replacement.
  EXPECT_EQ(inodeOf(config), inode);
  EXPECT_EQ(testing::readText(config), migrated);
}

TEST_F(ConfigFileTest, EmptyObjectIsMigratedAndThenFailsValidation) {
  testing::writeText(config, "{}");
  auto cfg = m.LoadOrCreateConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_THAT(testing::readText(config), HasSubstr("\"reapply_seconds\": 0,"));
  // Migration does not validate, so the zeros reach the file. PL1 is 0 as well, but the interval
  // is checked first and is the error reported.
  EXPECT_EQ(validateGlobal(m.sys, *cfg).message(), "reapply_seconds must be between 5 and 300");
}

TEST_F(ConfigFileTest, RefusesBadDocumentsAndLeavesThemAlone) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "decode config: EOF"},
      {"  \n", "decode config: EOF"},
      {R"({"enabled":true,"pl1_w":)", "decode config: unexpected EOF"},
      {R"({"comment":"x"})", "decode config: json: unknown field \"comment\""},
      {R"({"fan":{"curve":[{"temp_c":40,"pwm":60}]}})",
       "decode config: json: unknown field \"pwm\""},
      {R"({"gpio":{"buttons":[{"id":"copy","actions":{"hold_30s":"log"}}]}})",
       "decode config: json: unknown field \"hold_30s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::writeText(config, c.content);
    auto cfg = m.LoadOrCreateConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
    // A document that cannot be decoded must survive byte for byte, so that the owner can still
    // repair it; it is neither migrated nor replaced by defaults.
    EXPECT_EQ(testing::readText(config), c.content);
    auto locked = m.LoadConfig();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), c.error);
  }
  // Wrong types and numbers out of range are decode errors too; their wording is the decoder's.
  for (std::string content : {R"({"pl1_w":"6"})", R"({"pl1_w":6.5})",
                              R"({"reapply_seconds":1e400})", R"({"pl2_w":99999999999999999999})",
                              R"({"fan":{"enabled":"yes"}})", R"([1,2])", "nonsense"}) {
    // Among these, the twenty nines exceed the int64_t maximum of about 9.2e18, and 1e400 exceeds
    // even a double.
    SCOPED_TRACE(content);
    testing::writeText(config, content);
    auto cfg = m.LoadOrCreateConfig();
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("decode config: "));
    EXPECT_EQ(testing::readText(config), content);
  }
}

TEST_F(ConfigFileTest, MissingFileAndUnsupportedCPU) {
  auto locked = m.LoadConfig();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "read config: open " + config.string() + ": no such file or directory");
  // The added text must not hide the cause: callers can still recognise a missing file by
  // identity.
  EXPECT_TRUE(base::is(locked.error(), base::errNotExist));
  EXPECT_FALSE(fs::exists(config));

  tree.cpuinfo(testing::kModelN97);
  auto created = m.LoadOrCreateConfig();
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(), ::testing::StartsWith("unsupported CPU \"Intel(R) N97\""));
  // The processor is judged before anything is written, so an unsupported one leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(config));
}

// The order is interval, PL1 range, PL2 range, then the zone's hardware maxima. The row 11, 5, 4
// breaks the first three rules and reports only the interval; 12 W on the i3-N305 is within its 6
// to 20 W but above the zone's 10 W.
TEST_F(ConfigFileTest, ValidatesGlobalSettingsInOrder) {
  struct Case {
    std::string model;
    int64_t pl1, pl2, reapply;
    std::string error;
  } cases[] = {
      {"", 6, 15, 30, ""},
      {"", 6, 15, 4, "reapply_seconds must be between 5 and 300"},
      {"", 6, 15, 301, "reapply_seconds must be between 5 and 300"},
      {"", 11, 5, 4, "reapply_seconds must be between 5 and 300"},
      {"", 3, 15, 5, "PL1 must be between 4W and 10W for Intel Processor N100"},
      {"", 8, 7, 300, "PL2 must be at least PL1 and no more than 25W for Intel Processor N100"},
      {"", 8, 26, 30, "PL2 must be at least PL1 and no more than 25W for Intel Processor N100"},
      {std::string(testing::kModelN305), 25, 30, 30,
       "PL1 must be between 6W and 20W for Intel Core i3-N305"},
      {std::string(testing::kModelN305), 12, 20, 30,
       "PL1 12W exceeds package-0 hardware long-term maximum 10W"},
      {std::string(testing::kModelN97), 6, 15, 30,
       "unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    tree.cpuinfo(c.model.empty() ? testing::kModelN100 : c.model);
    // Which profile seeds the configuration does not matter: the fields under test are
    // overwritten, and the limits follow the model in cpuinfo.
    Config cfg = DefaultConfig(profileTable()[1]);
    cfg.PL1W = c.pl1;
    cfg.PL2W = c.pl2;
    cfg.ReapplySeconds = c.reapply;
    EXPECT_EQ(validateGlobal(m.sys, cfg).message(), c.error);
  }
}

// The short-term maximum of package-1 is one microwatt below 21 W, so 20 W passes, 21 W fails, and
// the message shows the maximum rounded down to 20W.
TEST_F(ConfigFileTest, ValidationChecksEveryPackageAgainstItsHardwareMaxima) {
  tree.cpuinfo(testing::kModelN150);
  tree.raplZone({.dir = "intel-rapl:1",
                 .name = "package-1",
                 .constraints = {{"long_term", 6'000'000, 12'000'000},
                                 {"short_term", 25'000'000, 20'999'999}}});
  Config cfg = DefaultConfig(profileTable()[2]);
  struct Case {
    int64_t pl1, pl2;
    std::string error;
  } cases[] = {
      {10, 20, ""},
      // package-0 allows 10 W, package-1 12 W: the first package in order fails first.
      {11, 20, "PL1 11W exceeds package-0 hardware long-term maximum 10W"},
      {10, 21, "PL2 21W exceeds package-1 hardware short-term maximum 20W"},
  };
  for (const Case& c : cases) {
    cfg.PL1W = c.pl1;
    cfg.PL2W = c.pl2;
    EXPECT_EQ(validateGlobal(m.sys, cfg).message(), c.error);
  }

  // A package zone without a long-term constraint can never be applied.
  tree.raplZone({.dir = "intel-rapl:2", .name = "package-2", .constraints = {}});
  // The last row left PL2 at 21, which package-1 would refuse before package-2 is reached.
  cfg.PL2W = 20;
  EXPECT_EQ(validateGlobal(m.sys, cfg).message(), "package-2 has no long_term RAPL constraint");
}

// Change time in nanoseconds. Unlike the modification time, it cannot be put back by a program,
// which is why the tests below wait on it.
int64_t changedNanos(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The configuration cache with real files, its clock an hour ahead: every document it decodes
// counts as settled at once, so only the file's identity tells it that an edit happened.
class ConfigCacheTest : public ConfigFileTest {
 protected:
  testing::FakeClock later{base::Time::fromUnix(base::Time::now().unixSeconds() + 3600)};

  // Overriding hides the base version, so it is called first to set up the tree and paths; only
  // the clock is then exchanged.
  void SetUp() override {
    ConfigFileTest::SetUp();
    m.sys.clock = &later;
  }

  // Gives -1 when the load fails, which is no PL1 these tests expect, so the caller's comparison
  // fails too instead of reading an absent value.
  int64_t loadedPL1() {
    auto cfg = m.LoadConfig();
    EXPECT_THAT(cfg, IsOk());
    return cfg ? cfg->PL1W : -1;
  }

  // Until a file changed now gets a later change time than the configuration has, so that an
  // edit in place differs from it by its times whatever their granularity.
  void waitPastChangeTime() {
    // The probe lies in the configuration's own directory, so its times come from the same file
    // system with the same granularity. It is rewritten at each attempt until its change time has
    // moved on.
    const fs::path probe = config.parent_path() / "probe";
    ASSERT_TRUE(testing::eventually([&] {
      testing::writeText(probe, "x");
      return changedNanos(probe) > changedNanos(config);
    }));
  }
};

// Each row hides the edit in a different way, and the size is the same in all of them. In place,
// the inode stays and only times can differ; a rename brings a new inode.
TEST_F(ConfigCacheTest, HandEditsOfTheSameSizeAreSeenByTheNextLoad) {
  using Edit = std::function<void(const std::string& text)>;
  const fs::path edited = config.parent_path() / "edited";
  auto oldTime = [&] { return fs::last_write_time(config); };
  struct Case {
    std::string name;
    Edit edit;
  } cases[] = {
      {"in place",
       [&](const std::string& text) {
         waitPastChangeTime();
         testing::writeText(config, text);
       }},
      {"in place, modification time put back",
       [&](const std::string& text) {
         const auto before = oldTime();
         waitPastChangeTime();
         testing::writeText(config, text);
         // Putting the modification time back itself updates the change time, which is then the
         // only trace of the edit.
         fs::last_write_time(config, before);
       }},
      {"atomic replace",
       [&](const std::string& text) {
         testing::writeText(edited, text);
         fs::rename(edited, config);
       }},
      {"atomic replace, modification time put back",
       [&](const std::string& text) {
         testing::writeText(edited, text);
         // Set before the rename, so the file never appears at its final path with a newer
         // modification time.
         fs::last_write_time(edited, oldTime());
         fs::rename(edited, config);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(config, testing::defaultConfigText(6, 15));
    ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
    // This load fills the cache with the old document; without it the load after the edit would
    // prove nothing.
    ASSERT_EQ(loadedPL1(), 6);
    const std::string text = testing::defaultConfigText(7, 15);
    // Guards the premise: 6 and 7 are one digit each, so the size cannot give the edit away.
    ASSERT_EQ(text.size(), testing::readText(config).size());
    c.edit(text);
    EXPECT_EQ(loadedPL1(), 7);
    auto shared = m.LoadOrCreateSharedConfig();
    ASSERT_THAT(shared, IsOk());
    EXPECT_EQ((*shared)->PL1W, 7);
  }
}

TEST_F(ConfigCacheTest, OwnSavesAreSeenAtOnceAndAMissingFileIsCreatedAgain) {
  ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
  ASSERT_EQ(loadedPL1(), 6);
  ASSERT_THAT(m.SaveGlobalConfig({.Enabled = true, .PL1W = 8, .PL2W = 15, .ReapplySeconds = 30}),
              IsOk());
  EXPECT_EQ(loadedPL1(), 8);

  fs::remove(config);
  auto gone = m.LoadConfig();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), base::errNotExist));
  // The processor was recognised at the first load and is not read again.
  tree.cpuinfo(testing::kModelN97);
  auto created = m.LoadOrCreateConfig();
  ASSERT_THAT(created, IsOk());
  // 6 is the default, not the 8 saved before, so the removed file is not rebuilt from the
  // remembered document.
  EXPECT_EQ(created->PL1W, 6);
  EXPECT_EQ(testing::readText(config), testing::defaultConfigText(6, 15));
}

TEST(ConfigCacheRuleTest, AFileIsTrustedOnlyOnceItsLastChangeIsOlderThanItsTimesCanTell) {
  // Served from memory, the file keeps one identity whatever its text, its change time 0: an
  // edit in place within one tick of the timestamps looks like that.
  testing::FakeFiles files;
  testing::FakeClock clock(base::Time::fromUnix(1));
  Manager m;
  m.sys.files = &files;
  m.sys.clock = &clock;
  m.ConfigPath = "/nonexistent/config.json";
  auto pl1 = [&] {
    auto cfg = m.LoadConfig();
    EXPECT_THAT(cfg, IsOk());
    return cfg ? cfg->PL1W : -1;
  };
  files.overlay("config.json", testing::defaultConfigText(6, 15));
  EXPECT_EQ(pl1(), 6);
  files.overlay("config.json", testing::defaultConfigText(7, 15));
  EXPECT_EQ(pl1(), 7) << "a change a second old is read again";
  clock.advance(ConfigFileCache::kSettleTime);
  // Loaded again at one second plus kSettleTime after the file's change time, so the document
  // remembered from here on counts as settled. The 8 put in place next therefore goes unseen.
  EXPECT_EQ(pl1(), 7);
  files.overlay("config.json", testing::defaultConfigText(8, 15));
  EXPECT_EQ(pl1(), 7) << "a settled file whose identity holds is not read again";
}

}  // namespace
}  // namespace zel::appliance
