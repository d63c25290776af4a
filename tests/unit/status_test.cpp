// The status document, the cached storage status accessor and the status records' layouts.
#include "internal/appliance/status.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/appliance/manager.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using testing::IsOk;

namespace fs = std::filesystem;

// `json` without white space, as an independent parser and serializer see it.
std::string compact(std::string_view json) {
  // Parsing throws on malformed text, so a broken document fails the test instead of being
  // compared. Objects keep their members in the order they were read, which makes comparisons of
  // the result sensitive to member order as well as to values.
  return boost::json::serialize(boost::json::parse(json));
}

// One member of a marshalled document, compact.
std::string member(const std::string& doc, std::string_view key) {
  // Looking up an absent key throws, so a member that was left out cannot pass for one written as
  // null; a null member comes back as the text `null`. String values keep their quotes, which is
  // why callers compare with quoted text. The document is parsed again on each call.
  return boost::json::serialize(boost::json::parse(doc).as_object().at(key));
}

// The stored default document as loading shows it: normalisation turns absent fan lists into
// empty ones.
std::string loadedDefaultConfig(int64_t pl1W, int64_t pl2W) {
  std::string json = compact(testing::defaultConfigText(pl1W, pl2W));
  // Each list must occur as null in the default text: if the search fails, `replace` gets npos as
  // its position and throws std::out_of_range. A change of the stored default therefore shows up
  // here instead of silently leaving the text unadjusted.
  for (std::string_view key : {"cpu_fan_ids", "hdd_fan_ids", "nvme_fan_ids"}) {
    const std::string absent = fmt::format(R"("{}":null)", key);
    json.replace(json.find(absent), absent.size(), fmt::format(R"("{}":[])", key));
  }
  return json;
}

// The configuration record when no file was loaded into it. Its fan lists are null, whereas a
// loaded configuration has `[]` after normalisation, so comparing with this text also proves that
// no normalised configuration is shown.
constexpr std::string_view kZeroConfig =
    R"({"enabled":false,"pl1_w":0,"pl2_w":0,"reapply_seconds":0,"fan":{"enabled":false,)"
    R"("cpu_fan_ids":null,"hdd_fan_ids":null,"nvme_fan_ids":null,"min_pwm_percent":0,)"
    R"("emergency_temp_c":0,"poll_seconds":0,"curve":null,"hdd_curve":null,"nvme_curve":null,)"
    R"("hdd_slot_ids":null,"nvme_slot_ids":null},"gpio":{"version":0,"enabled":false,)"
    R"("buttons":null}})";
// The fan record when building the document ended before fan control was looked at. Temperatures,
// target percentages and control source are absent rather than zero, while the list of fans is
// written as null and the unset time as the first instant of year 1.
constexpr std::string_view kEmptyFanControl =
    R"({"available":false,"driver_detected":false,"active":false,"fans":null,)"
    R"("last_apply":"0001-01-01T00:00:00Z"})";
// Differs from the idle record below in `buttons`: null means the GPIO part was never filled in,
// while an idle appliance still lists its three buttons.
constexpr std::string_view kEmptyGPIO = R"({"available":false,"enabled":false,"buttons":null})";
// Buttons off and no port device: never polled, and polling would not be possible.
constexpr std::string_view kIdleGPIO =
    R"({"available":false,"enabled":false,"buttons":[)"
    R"({"id":"copy","name":"复制按键","port":"0xA04","bit":6,"pressed":false},)"
    R"({"id":"network","name":"网络按键","port":"0xA00","bit":3,"pressed":false},)"
    R"({"id":"rear_reset","name":"后置重置按键","port":"0xA03","bit":6,"pressed":false}]})";

// Gives each test a fake system tree and a Manager that reads from it. Tests first write the files
// they need, then call `ApplyCurrent` or `Status`. A test that skips `ApplyCurrent` sees a
// document without an apply time and without an error from an earlier operation.
class StatusTest : public ::testing::Test {
 protected:
  // Must stay ahead of `tree` and `config`, whose initialisers use its path; members are built in
  // declaration order and destroyed in reverse, so the directory also outlives them.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  Manager m;
  fs::path config = tmp.path() / "config.json";

  void SetUp() override {
    // Sends system paths such as /proc/cpuinfo into the fake tree. The configuration and state
    // files lie beside that tree, not in it, because their paths are set in full here.
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "state/original-power.json").string();
    m.Version = "0.10.19";
  }

  // Adds one RAPL zone with current limits of 6 W and 15 W, given in microwatts. A maximum of
  // nullopt leaves that constraint without a maximum file, which is different from a file that
  // holds 0, although both count as unknown when the effective maxima are worked out.
  void addPackage(std::string dir, std::string name, std::optional<int64_t> longMaxUW,
                  std::optional<int64_t> shortMaxUW) {
    tree.raplZone({.dir = std::move(dir),
                   .name = std::move(name),
                   .constraints = {{"long_term", 6'000'000, longMaxUW},
                                   {"short_term", 15'000'000, shortMaxUW}}});
  }

  // Builds the document afresh on every call, so a test may change the tree between two calls and
  // see the difference.
  std::string status() { return base::json::marshal(m.Status()); }
};

// Compares the complete text, so it fixes the member order, the number format and which empty
// members are left out. `ApplyCurrent` is not called, hence the zero `last_apply` at the end and
// no top-level `last_error`.
TEST_F(StatusTest, WritesTheWholeDocument) {
  tree.cpuinfo(testing::kModelN100, 2);
  // The long-term maximum of 8 W is below the profile's 10 W, so `effective_max_pl1_w` must come
  // out as 8; the short-term maximum equals the profile's 25 W. Both fields also appear in whole
  // watts in the package record.
  addPackage("intel-rapl:0", "package-0", 8'000'000, 25'000'000);
  // Readings are in thousandths of a degree: 50500 becomes 50.5 and 52000 becomes 52. The package
  // is hotter than both cores on purpose: the displayed CPU temperature must be the highest core,
  // 50.5, while fan control works from 52.
  tree.coretemp({.packageMilliC = 52000, .coreMilliC = {49000, 50500}});
  tree.drmCard("card0", "0000:00:02.0", "suspended");
  tree.identity("zel-nas", "5.1.2");
  testing::writeText(config, testing::defaultConfigText(6, 15));

  std::string slots;
  // The slot number is the last character of the id, formatted as a character, so `front-3` gives
  // `3`; this works for single-digit numbers only. Doubled braces are fmt's way of writing a
  // literal brace.
  for (std::string_view id : {"front-1", "front-2", "front-3", "front-4", "front-5", "front-6"}) {
    slots +=
        fmt::format(R"({{"id":"{}","kind":"front","slot":{},"state":"unknown","bus_path":""}},)",
                    id, id.back());
  }
  for (int n = 1; n <= 4; ++n) {
    slots += fmt::format(
        R"({{"id":"m2-{}","kind":"m2","slot":{},"state":"unknown","bus_path":""}},)", n, n);
  }
  // Drops the comma after the last slot, since JSON allows none before the closing bracket.
  slots.pop_back();

  EXPECT_EQ(
      status(),
      R"({"version":"0.10.19","device_name":"zel-nas","os_name":"Quorvel","os_version":"5.1.2",)"
      R"("cpu_model":"Intel(R) N100","profile":{"id":"n100","display":"Intel Processor N100",)"
      R"("default_pl1_w":6,"default_pl2_w":15,"min_pl1_w":4,"max_pl1_w":10,"max_pl2_w":25,)"
      R"("power_presets":{"performance":{"pl1_w":10,"pl2_w":25},"saving":{"pl1_w":4,"pl2_w":8},)"
      R"("standard":{"pl1_w":6,"pl2_w":15}}},"supported":true,"config":)" +
          loadedDefaultConfig(6, 15) +
          R"(,"effective_max_pl1_w":8,"effective_max_pl2_w":25,)"
          R"("packages":[{"name":"package-0","pl1_w":6,"pl1_max_w":8,"pl2_w":15,"pl2_max_w":25,)"
          R"("has_pl1":true,"has_pl2":true}],)"
          R"("temperatures":[{"label":"Core 0","celsius":49},{"label":"Core 1","celsius":50.5},)"
          R"({"label":"Package id 0","celsius":52}],)"
          R"("cpu_temperature":{"available":true,"display_c":50.5,"display_source":"core_max_rr",)"
          R"("core_max_c":50.5,"package_max_c":52,"core_sensors":2,"package_sensors":1},)"
          R"("gpu_runtime":["card0: suspended"],)"
          // Fan control off and no it87 chip: the CPU curve's answer at 52 °C all the same.
          R"("fan_control":{"available":false,"driver_detected":false,"active":false,)"
          R"("temperature_c":52,"cpu_temperature_c":52,"target_pwm_percent":68,)"
          R"("cpu_target_pwm_percent":68,"control_source":"cpu","fans":null,)"
          R"("last_apply":"0001-01-01T00:00:00Z"},"storage":{"slots":[)" +
          slots +
          R"(],"updated_at":"0001-01-01T00:00:00Z","last_error":"硬盘仓位尚未完成首次刷新"},)"
          R"("gpio":)" +
          std::string(kIdleGPIO) + R"(,"last_apply":"0001-01-01T00:00:00Z"})");
}

TEST_F(StatusTest, ReportsTheLastApply) {
  testing::buildAppliance(tree, testing::Board::N100);
  testing::writeText(config, testing::defaultConfigText(6, 15));
  // Taken before the apply so that it is a lower bound for the recorded time. The check below
  // compares whole seconds, so an apply within the same second still passes.
  const base::Time before = base::Time::now();
  ASSERT_THAT(m.ApplyCurrent(), IsOk());

  appliance::Status doc = m.Status();
  EXPECT_EQ(doc.LastError, "");
  EXPECT_TRUE(doc.Supported);
  // The document must repeat the time the Manager stored for its last operation, not the time at
  // which the document was built.
  EXPECT_EQ(doc.LastApply, m.lastOutcome().lastApply);
  EXPECT_GE(doc.LastApply.unixSeconds(), before.unixSeconds());
  const std::string json = base::json::marshal(doc);
  EXPECT_EQ(member(json, "last_apply"), fmt::format("\"{}\"", doc.LastApply.formatRFC3339Nano()));
  // An empty error is left out of the JSON altogether, so a reader has to test for the member's
  // presence rather than for an empty string.
  EXPECT_FALSE(boost::json::parse(json).as_object().contains("last_error"));
}

TEST_F(StatusTest, InvalidStoredLimitsShowWithTheApplyError) {
  testing::buildAppliance(tree, testing::Board::N100);
  // Both limits are above what the N100 allows, 10 W and 25 W. The file is still valid JSON and
  // can be loaded, so the refusal comes from checking the limits.
  testing::writeText(config, testing::defaultConfigText(50, 60));
  Error err = m.ApplyCurrent();
  ASSERT_EQ(err.message(), "PL1 must be between 4W and 10W for Intel Processor N100");

  const std::string json = status();
  // The message stands exactly once: building the document does not add a second complaint about
  // the stored limits. Plain quotes are enough around it because this message holds no character
  // that JSON escapes.
  EXPECT_EQ(member(json, "last_error"), "\"" + err.message() + "\"");
  EXPECT_EQ(member(json, "config"), loadedDefaultConfig(50, 60));
  // A refused apply leaves the time of the last apply unset; it is not a record of attempts.
  EXPECT_EQ(member(json, "last_apply"), "\"0001-01-01T00:00:00Z\"");
}

// A source that made the apply fail fails the document too; both messages are kept.
TEST_F(StatusTest, RepeatsWhatFailsAgain) {
  // `prepare` runs before the Manager is used and decides which source is broken. A missing
  // configuration and an unparsable one both end in the zero configuration.
  struct Case {
    std::string name;
    std::function<void(testing::TreeBuilder&, const fs::path&)> prepare;
    std::string wantConfig;  // compact; empty: as stored
  } cases[] = {
      {"config not JSON",
       [](testing::TreeBuilder& t, const fs::path& cfg) {
         testing::buildAppliance(t, testing::Board::N100);
         testing::writeText(cfg, "{not json");
       },
       std::string(kZeroConfig)},
      {"config missing",
       [](testing::TreeBuilder& t, const fs::path&) {
         testing::buildAppliance(t, testing::Board::N100);
       },
       std::string(kZeroConfig)},
      {"no package zone",
       [](testing::TreeBuilder& t, const fs::path& cfg) {
         t.cpuinfo(testing::kModelN100);
         testing::writeText(cfg, testing::defaultConfigText(6, 15));
       },
       ""},
  };
  // Each case gets its own directory, tree and Manager instead of the fixture's, so neither files
  // nor the outcome of an earlier apply carry over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path() / "root");
    Manager mgr;
    mgr.sys.Root = t.root().string();
    mgr.ConfigPath = (dir.path() / "config.json").string();
    mgr.StatePath = (dir.path() / "state.json").string();
    c.prepare(t, mgr.ConfigPath);
    // Has to come before `Status`: this call leaves the first half of the expected message in the
    // Manager, and the document then adds the second half.
    Error applyErr = mgr.ApplyCurrent();
    ASSERT_TRUE(applyErr);

    const std::string json = base::json::marshal(mgr.Status());
    // The document runs into the same failure again and adds it after the apply's.
    EXPECT_EQ(member(json, "last_error"), boost::json::serialize(boost::json::value(fmt::format(
                                              "{}; {}", applyErr.message(), applyErr.message()))));
    // Support depends on the processor having been recognised, so a bad configuration or a missing
    // power zone does not turn it off.
    EXPECT_EQ(member(json, "supported"), "true");
    if (!c.wantConfig.empty()) {
      EXPECT_EQ(member(json, "config"), c.wantConfig);
    }
  }
}

// The last operation's message comes first, then what building the document ran into, in the
// order it was met.
TEST_F(StatusTest, ComposesLastErrorInOrder) {
  const std::string applyErr = "PL1 must be between 4W and 10W for Intel Processor N100";
  const std::string noZone = "no Intel RAPL package power zone was found";
  // Takes away both the device directories and the class directory, so that no zone can be found
  // by either path.
  auto removeZones = [](testing::TreeBuilder& t) {
    t.remove("/sys/devices/virtual/powercap");
    t.remove("/sys/class/powercap");
  };
  // The expected text is a function because parts of it are known only once the case is running:
  // the parser's own message comes from `LoadConfig`, and the cpuinfo error contains the path
  // inside that case's temporary directory.
  struct Case {
    std::string name;
    std::function<void(testing::TreeBuilder&, const fs::path&)> breakAfterApply;
    std::function<std::string(Manager&)> want;
  } cases[] = {
      {"nothing else", [](testing::TreeBuilder&, const fs::path&) {},
       [&](Manager&) { return applyErr; }},
      {"config and zones",
       [&](testing::TreeBuilder& t, const fs::path& cfg) {
         // Cut off in the middle of a value, so loading fails. With the zones gone too, the case
         // shows that the configuration error is met first and that it does not stop the search
         // for packages.
         testing::writeText(cfg, "{\"enabled\": tru");
         removeZones(t);
       },
       [&](Manager& mgr) {
         return applyErr + "; " + mgr.LoadConfig().error().message() + "; " + noZone;
       }},
      {"zones only", [&](testing::TreeBuilder& t, const fs::path&) { removeZones(t); },
       [&](Manager&) { return applyErr + "; " + noZone; }},
      {"processor model",
       [](testing::TreeBuilder& t, const fs::path&) { t.remove("/proc/cpuinfo"); },
       [&](Manager& mgr) {
         // The path occurs twice in different forms: the system path as the code names it, then
         // the rooted path that was really opened.
         return applyErr + "; read /proc/cpuinfo: open " + mgr.sys.rooted("/proc/cpuinfo") +
                ": no such file or directory";
       }},
      {"unsupported processor",
       [](testing::TreeBuilder& t, const fs::path&) { t.cpuinfo(testing::kModelN97); },
       [&](Manager&) {
         return applyErr +
                "; unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are "
                "supported";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path() / "root");
    testing::buildAppliance(t, testing::Board::N100);
    Manager mgr;
    mgr.sys.Root = t.root().string();
    mgr.ConfigPath = (dir.path() / "config.json").string();
    mgr.StatePath = (dir.path() / "state.json").string();
    testing::writeText(mgr.ConfigPath, testing::defaultConfigText(50, 60));
    // The tree is intact at this point, so the apply fails on the limits alone. Breaking things
    // earlier would change the first message and hide the order under test.
    ASSERT_EQ(mgr.ApplyCurrent().message(), applyErr);
    c.breakAfterApply(t, mgr.ConfigPath);
    EXPECT_EQ(mgr.Status().LastError, c.want(mgr));
  }
}

// With no zone the effective maxima are 0 rather than the profile's 10 W and 25 W. Compare the `no
// maximum file` case of the next test, where a zone exists and the profile's values apply.
TEST_F(StatusTest, MissingPackagesLeaveNoMaxima) {
  tree.cpuinfo(testing::kModelN100);
  testing::writeText(config, testing::defaultConfigText(6, 15));
  appliance::Status doc = m.Status();
  // Occurs once here because nothing was applied beforehand; after a failed apply the same message
  // would stand twice.
  EXPECT_EQ(doc.LastError, "no Intel RAPL package power zone was found");
  EXPECT_EQ(doc.EffectiveMaxPL1W, 0);
  EXPECT_EQ(doc.EffectiveMaxPL2W, 0);
  EXPECT_EQ(member(base::json::marshal(doc), "packages"), "null");
  EXPECT_EQ(doc.Config.PL1W, 6);  // the configuration is still shown
}

// The effective maximum is the smaller of the profile's value, 15 W and 25 W for the N150, and the
// lowest known hardware maximum. In the last case 12 W from the second package beats 13 W, but its
// short-term 0 is skipped as unknown, so the first package's 24 W stands.
TEST_F(StatusTest, EffectiveMaximaFollowTheLowestHardwareMaximum) {
  struct Case {
    std::string name;
    // In microwatts, long-term first. Conversion to watts cuts off the fraction, so 12'900'000
    // gives 12 and 20'500'000 gives 20.
    std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> maxUW;  // per package
    int64_t wantPL1, wantPL2;
  } cases[] = {
      {"hardware below the profile", {{12'000'000, 25'000'000}}, 12, 25},
      {"fractions of a watt truncate", {{12'900'000, 20'500'000}}, 12, 20},
      {"zero is unknown", {{0, 0}}, 15, 25},
      {"no maximum file", {{std::nullopt, std::nullopt}}, 15, 25},
      {"hardware above the profile", {{20'000'000, 35'000'000}}, 15, 25},
      {"lowest package wins", {{13'000'000, 24'000'000}, {12'000'000, 0}}, 12, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path());
    t.cpuinfo(testing::kModelN150);
    for (size_t i = 0; i < c.maxUW.size(); ++i) {
      t.raplZone({.dir = fmt::format("intel-rapl:{}", i),
                  .name = fmt::format("package-{}", i),
                  .constraints = {{"long_term", 6'000'000, c.maxUW[i].first},
                                  {"short_term", 15'000'000, c.maxUW[i].second}}});
    }
    Manager mgr;
    // No configuration file is written in this test. The maxima and the packages are still filled
    // in, because a configuration that cannot be loaded does not end the document.
    mgr.sys.Root = dir.path().string();
    mgr.ConfigPath = (dir.path() / "config.json").string();
    appliance::Status doc = mgr.Status();
    EXPECT_EQ(doc.EffectiveMaxPL1W, c.wantPL1);
    EXPECT_EQ(doc.EffectiveMaxPL2W, c.wantPL2);
    ASSERT_TRUE(doc.Packages);
    EXPECT_EQ(doc.Packages->size(), c.maxUW.size());
  }
}

TEST_F(StatusTest, UnsupportedCPUStopsAfterTheIdentity) {
  testing::buildAppliance(tree, testing::Board::Unsupported);
  // A valid configuration is stored, yet the zero configuration is expected below: for an
  // unsupported processor the document ends before the stored one is taken over.
  testing::writeText(config, testing::defaultConfigText(6, 15));
  const std::string json = status();
  // Held by value, since the parsed document it is taken from is a temporary that is gone after
  // this statement.
  const boost::json::object doc = boost::json::parse(json).as_object();

  EXPECT_EQ(member(json, "supported"), "false");
  EXPECT_EQ(member(json, "cpu_model"), R"("Intel(R) N97")");
  EXPECT_EQ(member(json, "device_name"), R"("zel-nas")");
  EXPECT_EQ(member(json, "os_version"), R"("5.1.2")");
  EXPECT_EQ(
      member(json, "last_error"),
      R"("unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are supported")");
  EXPECT_EQ(doc.at("profile").at("id").as_string(), "");
  EXPECT_EQ(doc.at("profile").at("max_pl1_w").as_int64(), 0);
  EXPECT_EQ(member(json, "config"), kZeroConfig);
  EXPECT_EQ(member(json, "effective_max_pl1_w"), "0");
  // Null, not an empty list: these were never collected, although the appliance tree was built
  // before the call.
  for (std::string_view key : {"packages", "temperatures", "gpu_runtime"}) {
    EXPECT_EQ(member(json, key), "null") << key;
  }
  EXPECT_EQ(member(json, "cpu_temperature"),
            R"({"available":false,"core_sensors":0,"package_sensors":0})");
  EXPECT_EQ(member(json, "fan_control"), kEmptyFanControl);
  EXPECT_EQ(member(json, "gpio"), kEmptyGPIO);
  // The storage member is the empty record, not the accessor's placeholder slots.
  EXPECT_FALSE(m.Status().Storage.Slots.has_value());
  EXPECT_FALSE(doc.at("storage").as_object().contains("last_error"));
  EXPECT_EQ(doc.at("storage").at("updated_at").as_string(), "0001-01-01T00:00:00Z");
}

// Writes the identity files but no cpuinfo. The device name must still appear, so a failure to
// read the processor model does not lose what identifies the device.
TEST_F(StatusTest, UnreadableCPUModel) {
  tree.identity("zel-nas", "5.1.2");
  appliance::Status doc = m.Status();
  EXPECT_EQ(doc.LastError, "read /proc/cpuinfo: open " + m.sys.rooted("/proc/cpuinfo") +
                               ": no such file or directory");
  EXPECT_EQ(doc.CPUModel, "");
  EXPECT_EQ(doc.DeviceName, "zel-nas");
  EXPECT_FALSE(doc.Supported);
  EXPECT_FALSE(doc.Temperatures);
}

// Uses a Manager with no root or paths set, because the accessor's answer here does not depend on
// a file tree. Before a first scan it gives one slot in state `unknown` for each entry of the slot
// table, in table order, with a message saying that no refresh has finished.
TEST(StorageStatusTest, AnswersPlaceholdersBeforeTheFirstScan) {
  Manager m;
  appliance::StorageStatus first = m.StorageStatus();
  EXPECT_EQ(first.LastError, "硬盘仓位尚未完成首次刷新");
  EXPECT_TRUE(first.UpdatedAt.isZero());
  ASSERT_EQ(first.Slots->size(), storageSlotTable().size());
  for (size_t i = 0; i < first.Slots->size(); ++i) {
    EXPECT_EQ((*first.Slots)[i].ID, storageSlotTable()[i].ID);
    EXPECT_EQ((*first.Slots)[i].Kind, storageSlotTable()[i].Kind);
    EXPECT_EQ((*first.Slots)[i].Slot, storageSlotTable()[i].Slot);
    EXPECT_EQ(base::json::marshal((*first.Slots)[i]),
              fmt::format(R"({{"id":"{}","kind":"{}","slot":{},"state":"unknown","bus_path":""}})",
                          storageSlotTable()[i].ID, storageSlotTable()[i].Kind,
                          storageSlotTable()[i].Slot));
  }

  // The placeholders live in the copy only; changing it changes nothing for the next caller.
  std::ranges::reverse(*first.Slots);
  first.Slots->pop_back();
  appliance::StorageStatus second = m.StorageStatus();
  // Six front slots and four M.2 slots. The literal count and the two ids below do not rely on the
  // table, so an accidental change to the table is noticed as well.
  ASSERT_EQ(second.Slots->size(), 10u);
  EXPECT_EQ(second.Slots->front().ID, "front-1");
  EXPECT_EQ(second.Slots->back().ID, "m2-4");
}

// The first slot has every member set, the second almost none, so together they show which members
// may vanish. A measured utilization of 0.0 is written as 0, while an unset one is left out;
// `bus_path` is written even when empty; and `SMARTError` does not reach the JSON in either slot.
TEST(StatusJSONTest, StorageSlotOmissions) {
  StorageSlot idle{.ID = "front-1",
                   .Kind = "front",
                   .Slot = 1,
                   .State = "used",
                   .Activity = "idle",
                   .Utilization = 0.0,
                   .BusPath = "pci-0000:01:00.0-ata-1",
                   .Device = "/dev/sdb",
                   .Model = "WDC <WD40EFPX>",
                   .Serial = "WD-1",
                   .SizeBytes = 4'000'787'030'016,
                   .Purpose = "RAID 成员",
                   .Health = "正常",
                   .TemperatureC = 34.5,
                   .Warning = "w",
                   .SMARTError = "never shown"};
  EXPECT_EQ(base::json::marshal(idle),
            R"({"id":"front-1","kind":"front","slot":1,"state":"used","activity":"idle",)"
            R"("utilization_percent":0,"bus_path":"pci-0000:01:00.0-ata-1","device":"/dev/sdb",)"
            R"("model":"WDC \u003cWD40EFPX\u003e","serial":"WD-1","size_bytes":4000787030016,)"
            R"("purpose":"RAID 成员","health":"正常","temperature_c":34.5,"warning":"w"})");
  StorageSlot bare{.ID = "m2-2", .Kind = "m2", .Slot = 2, .State = "empty", .SMARTError = "x"};
  EXPECT_EQ(base::json::marshal(bare),
            R"({"id":"m2-2","kind":"m2","slot":2,"state":"empty","bus_path":""})");
}

TEST(StatusJSONTest, FanAndButtonRecords) {
  // The second fan sets only id, name and channel, to show the split within one record: its zero
  // numbers and false flags are still written, but its empty `control_sources` is left out.
  FanControlStatus fans{
      .Available = true,
      .DriverDetected = true,
      .Active = true,
      .TemperatureC = 62.5,
      .CPUTemperatureC = 62.5,
      .DiskTemperatureC = 41,
      .HDDTemperatureC = 41,
      .NVMeTemperatureC = 38,
      .TargetPWMPercent = 90,
      .CPUTargetPWMPercent = 78,
      .DiskTargetPWMPercent = 90,
      .HDDTargetPWMPercent = 90,
      .NVMeTargetPWMPercent = 87,
      .ControlSource = "hdd",
      .Fans =
          std::vector<FanStatus>{{.ID = "it8613:it87.2608:fan2",
                                  .Name = "it8613",
                                  .Channel = 2,
                                  .RPM = 1850,
                                  .PWM = 128,
                                  .PWMPercent = 50,
                                  .Mode = 1,
                                  .Selected = true,
                                  .ControlSources = {"cpu", "nvme"}},
                                 {.ID = "it8613:it87.2608:fan3", .Name = "it8613", .Channel = 3}},
      .LastApply = base::Time::fromUnix(1'700'000'000, 500'000'000),
      .LastError = "no readable coretemp sensor was found"};
  // Whole temperatures appear without a decimal point, 41 rather than 41.0. The half second of
  // `LastApply` is written as `.5`, with trailing zeros dropped.
  EXPECT_EQ(base::json::marshal(fans),
            R"({"available":true,"driver_detected":true,"active":true,"temperature_c":62.5,)"
            R"("cpu_temperature_c":62.5,"disk_temperature_c":41,"hdd_temperature_c":41,)"
            R"("nvme_temperature_c":38,"target_pwm_percent":90,"cpu_target_pwm_percent":78,)"
            R"("disk_target_pwm_percent":90,"hdd_target_pwm_percent":90,)"
            R"("nvme_target_pwm_percent":87,"control_source":"hdd","fans":[)"
            R"({"id":"it8613:it87.2608:fan2","name":"it8613","channel":2,"rpm":1850,"pwm":128,)"
            R"("pwm_percent":50,"mode":1,"selected":true,"control_sources":["cpu","nvme"]},)"
            R"({"id":"it8613:it87.2608:fan3","name":"it8613","channel":3,"rpm":0,"pwm":0,)"
            R"("pwm_percent":0,"mode":0,"selected":false}],)"
            R"("last_apply":"2023-11-14T22:13:20.5Z",)"
            R"("last_error":"no readable coretemp sensor was found"})");

  // The second button was neither held nor used: `held_ms` and `last_action` disappear, whereas
  // `pressed` stays as false. The event and error texts are likewise absent from the idle record
  // near the top, where they are empty.
  GPIOStatus gpio{.Available = true,
                  .Enabled = true,
                  .Buttons =
                      std::vector<GPIOButtonStatus>{
                          {.ID = "copy",
                           .Name = "复制按键",
                           .Port = "0xA04",
                           .Bit = 6,
                           .Pressed = true,
                           .HeldMS = 3210,
                           .LastAction = "refresh_storage"},
                          {.ID = "network", .Name = "网络按键", .Port = "0xA00", .Bit = 3}},
                  .LastEvent = "e",
                  .LastError = "r"};
  EXPECT_EQ(base::json::marshal(gpio),
            R"({"available":true,"enabled":true,"buttons":[{"id":"copy","name":"复制按键",)"
            R"("port":"0xA04","bit":6,"pressed":true,"held_ms":3210,)"
            R"("last_action":"refresh_storage"},{"id":"network","name":"网络按键","port":"0xA00",)"
            R"("bit":3,"pressed":false}],"last_event":"e","last_error":"r"})");
}

}  // namespace
}  // namespace zel::appliance
