#include "internal/appliance/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr int64_t kMinuteStart = 1'700'000'040;  // a whole minute
constexpr auto kNull = std::nullopt;

HistorySample sampleAt(int64_t unixSeconds, std::optional<double> cpu = 50) {
  return {.UnixSeconds = unixSeconds, .CPUC = cpu};
}

// Every series of a window as long as its times: what clients index by.
void expectAligned(const HistoryWindow& w) {
  const size_t n = w.Time.size();
  EXPECT_EQ(w.CPUC.size(), n);
  EXPECT_EQ(w.PackageW.size(), n);
  for (const auto* group : {&w.DriveC, &w.FanPWMPercent, &w.FanRPM}) {
    for (const auto& [id, values] : *group) {
      EXPECT_EQ(values.size(), n) << id;
    }
  }
}

TEST(HistoryRecorderTest, RecentKeepsTheLastTenMinutesAsTheRingWraps) {
  HistoryRecorder recorder;
  int64_t t = kMinuteStart;
  for (int i = 0; i < 400; ++i, t += 2) {
    recorder.record(sampleAt(t, i));
  }
  const int64_t last = t - 2;
  const HistoryDocument doc = recorder.snapshot(last);
  ASSERT_EQ(doc.Recent.Time.size(), 300u);
  EXPECT_EQ(doc.Recent.StepSeconds, 2);
  EXPECT_EQ(doc.Recent.Time.front(), last - 598);
  EXPECT_EQ(doc.Recent.Time.back(), last);
  EXPECT_THAT(doc.Recent.CPUC.front(), Optional(100.0));  // the 101st sample, oldest kept
  EXPECT_THAT(doc.Recent.CPUC.back(), Optional(399.0));
  expectAligned(doc.Recent);

  // Later, only what is still within ten minutes of the clock.
  EXPECT_EQ(recorder.snapshot(last + 300).Recent.Time.size(), 150u);
  EXPECT_THAT(recorder.snapshot(last + 600).Recent.Time, IsEmpty());
}

TEST(HistoryRecorderTest, MinutesAreMeansOfClosedMinutesWithNullsForUnknowns) {
  HistoryRecorder recorder;
  for (int i = 0; i < 30; ++i) {
    HistorySample s = sampleAt(kMinuteStart + 2 * i, i % 2 == 0 ? 40 : 50);
    s.PackageW = i < 10 ? std::optional(6.0) : std::nullopt;  // the counter went away
    s.DriveC[0] = 35;                                         // front-1 awake
    s.DriveC[1] = kNull;                                      // front-2 asleep throughout
    if (i < 15) {
      s.Fans.push_back({.ID = "it8613:it87.2608:fan2", .PWMPercent = 40, .RPM = 1200});
    } else {
      s.Fans.push_back({.ID = "it8613:it87.2608:fan2", .PWMPercent = 60, .RPM = 1800});
    }
    recorder.record(s);
  }
  // The minute in progress is not shown.
  EXPECT_THAT(recorder.snapshot(kMinuteStart + 59).Minutes.Time, IsEmpty());

  recorder.record(sampleAt(kMinuteStart + 60, kNull));  // opens the next minute
  const HistoryDocument doc = recorder.snapshot(kMinuteStart + 61);
  const HistoryWindow& m = doc.Minutes;
  EXPECT_EQ(m.StepSeconds, 60);
  ASSERT_THAT(m.Time, ElementsAre(kMinuteStart));
  EXPECT_THAT(m.CPUC, ElementsAre(Optional(45.0)));
  EXPECT_THAT(m.PackageW, ElementsAre(Optional(6.0)));  // the mean of the known samples
  EXPECT_THAT(m.DriveC, ElementsAre(::testing::Pair("front-1", ElementsAre(Optional(35.0)))));
  EXPECT_THAT(m.FanPWMPercent.at("it8613:it87.2608:fan2"), ElementsAre(Optional(50.0)));
  EXPECT_THAT(m.FanRPM.at("it8613:it87.2608:fan2"), ElementsAre(Optional(1500.0)));
  expectAligned(m);

  // In the recent window the last sample knows nothing: nulls, fans absent included.
  const HistoryWindow& r = doc.Recent;
  ASSERT_EQ(r.Time.size(), 31u);
  EXPECT_EQ(r.CPUC.back(), kNull);
  EXPECT_EQ(r.PackageW.back(), kNull);
  EXPECT_EQ(r.DriveC.at("front-1").back(), kNull);
  EXPECT_EQ(r.FanRPM.at("it8613:it87.2608:fan2").back(), kNull);
  EXPECT_FALSE(r.DriveC.contains("front-2"));
  expectAligned(r);
}

TEST(HistoryRecorderTest, MinutesReachBackTwentyFourHoursAtMost) {
  HistoryRecorder recorder;
  // A sample each minute for 25 hours: each closes the minute before.
  int64_t t = kMinuteStart;
  for (int i = 0; i < 25 * 60; ++i, t += 60) {
    recorder.record(sampleAt(t, i % 90));
  }
  const int64_t now = t - 60 + 1;
  const HistoryWindow m = recorder.snapshot(now).Minutes;
  ASSERT_EQ(m.Time.size(), 1439u);  // the minute in progress is the 1440th
  EXPECT_GT(m.Time.front(), now - 24 * 3600);
  EXPECT_EQ(m.Time.back(), now - 1 - 60);
  EXPECT_TRUE(std::ranges::is_sorted(m.Time));
  expectAligned(m);
}

TEST(HistoryRecorderTest, FansBeyondTheFixedColumnsAreNotRecorded) {
  HistoryRecorder recorder;
  HistorySample s = sampleAt(kMinuteStart);
  s.Fans.push_back({.ID = std::string(kHistoryFanIDBytes + 1, 'x'), .RPM = 1});
  for (int i = 0; i < 40; ++i) {
    s.Fans.push_back({.ID = "chip:dev:fan" + std::to_string(i), .PWMPercent = i, .RPM = 1000});
  }
  recorder.record(s);
  const HistoryWindow r = recorder.snapshot(kMinuteStart).Recent;
  EXPECT_EQ(r.FanRPM.size(), kHistoryFans);
  EXPECT_TRUE(r.FanRPM.contains("chip:dev:fan0"));
  EXPECT_TRUE(r.FanRPM.contains("chip:dev:fan15"));
  EXPECT_FALSE(r.FanRPM.contains("chip:dev:fan16"));
  // Its memory was fixed when it was made, whatever it records.
  static_assert(kHistoryMaxBytes <= 1024 * 1024);
}

TEST(HistoryRecorderTest, WritesTheDocumentClientsRead) {
  HistoryRecorder recorder;
  HistorySample s = sampleAt(kMinuteStart, 51.25);
  s.PackageW = 6.5;
  s.DriveC[9] = 41;
  s.Fans.push_back({.ID = "it8613:it87.2608:fan3", .PWMPercent = 30, .RPM = kNull});
  recorder.record(s);
  recorder.record(sampleAt(kMinuteStart + 2, kNull));
  EXPECT_EQ(base::json::marshal(recorder.snapshot(kMinuteStart + 3)),
            R"({"recent":{"step_seconds":2,"time":[1700000040,1700000042],)"
            R"("cpu_c":[51.3,null],"package_w":[6.5,null],"drive_c":{"m2-4":[41,null]},)"
            R"("fan_pwm_percent":{"it8613:it87.2608:fan3":[30,null]},)"
            R"("fan_rpm":{"it8613:it87.2608:fan3":[null,null]}},)"
            R"("minutes":{"step_seconds":60,"time":[],"cpu_c":[],"package_w":[],)"
            R"("drive_c":{},"fan_pwm_percent":{},"fan_rpm":{}}})");
}

// ---- Package power ----

class PowerMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.Root = tmp.path().string();
    sys.clock = &clock;
    tree.writeFile(kZone + "/energy_uj", "0\n");
    tree.writeFile(kZone + "/max_energy_range_uj", "262143328850\n");
  }
  void setEnergy(int64_t uj) { tree.writeFile(kZone + "/energy_uj", std::to_string(uj) + "\n"); }
  std::optional<double> read() { return meter.watts(sys, sys.rooted(kZone)); }

  const std::string kZone = "/sys/class/powercap/intel-rapl:0";
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  testing::FakeClock clock;
  SystemRoot sys;
  PackagePowerMeter meter;
};

TEST_F(PowerMeterTest, MeasuresBetweenReadingsAtLeastASecondApart) {
  struct Step {
    std::chrono::milliseconds after;
    int64_t energyUJ;
    std::optional<double> watts;
  };
  const Step steps[] = {
      {0ms, 1'000'000, kNull},    // first reading: nothing to compare with
      {500ms, 3'000'000, kNull},  // too close: still nothing
      {1500ms, 13'000'000, 6.0},  // 12 J over the 2 s since the first reading
      {300ms, 90'000'000, 6.0},   // too close: the last figure, not 256 W
      {1700ms, 27'000'000, 7.0},  // 14 J over 2 s
      {2000ms, 27'000'000, 0.0},  // idle
      {3000ms, 27'012'345, 0.0},  // rounded to hundredths
  };
  for (const Step& step : steps) {
    clock.advance(step.after);
    setEnergy(step.energyUJ);
    EXPECT_EQ(read(), step.watts) << step.energyUJ;
  }
}

TEST_F(PowerMeterTest, CountsAcrossTheWrap) {
  setEnergy(262'143'328'850 - 1'000'000);
  EXPECT_EQ(read(), kNull);
  clock.advance(2s);
  setEnergy(3'000'000);
  EXPECT_THAT(read(), Optional(2.0));

  // Without the range the wrap cannot be measured: no figure, and a fresh start from there.
  tree.remove(kZone + "/max_energy_range_uj");
  clock.advance(2s);
  setEnergy(1'000);
  EXPECT_EQ(read(), kNull);
  clock.advance(2s);
  setEnergy(4'001'000);
  EXPECT_THAT(read(), Optional(2.0));
}

TEST_F(PowerMeterTest, MissingOrUnreadableCounterGivesNoFigure) {
  setEnergy(0);
  EXPECT_EQ(read(), kNull);
  clock.advance(2s);
  setEnergy(10'000'000);
  EXPECT_THAT(read(), Optional(5.0));

  tree.remove(kZone + "/energy_uj");
  clock.advance(2s);
  EXPECT_EQ(read(), kNull);
  tree.writeFile(kZone + "/energy_uj", "junk\n");
  clock.advance(2s);
  EXPECT_EQ(read(), kNull);
  // Back again: measured afresh, never against the reading from before the gap.
  setEnergy(20'000'000);
  clock.advance(2s);
  EXPECT_EQ(read(), kNull);
  clock.advance(2s);
  setEnergy(30'000'000);
  EXPECT_THAT(read(), Optional(5.0));
}

// ---- The daemon's sample and the status ----

class HistorySampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    m.sys.clock = &clock;
    m.ConfigPath = (tmp.path() / "config.json").string();
    m.StatePath = (tmp.path() / "state/original-state.json").string();
    ASSERT_TRUE(m.LoadOrCreateConfig());
  }
  void addEnergy(int64_t uj) {
    energyUJ += uj;
    tree.writeFile(kEnergy, std::to_string(energyUJ) + "\n");
  }

  static constexpr std::string_view kEnergy =
      "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/energy_uj";
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  testing::FakeClock clock{base::Time::fromUnix(kMinuteStart)};
  Manager m;
  int64_t energyUJ = 123'456'789;  // as the tree builder writes it
};

TEST_F(HistorySampleTest, SamplesOnTheClockFromWhatTheDaemonHolds) {
  const std::vector<PackageStatus> before =
      m.Status().Packages.value_or(std::vector<PackageStatus>{});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].PowerW, kNull);  // one reading only

  for (int i = 0; i < 31; ++i) {
    clock.advance(2s);
    addEnergy(12'000'000);  // 6 W
    m.SampleHistory();
  }
  const HistoryDocument doc = m.History();
  const HistoryWindow& r = doc.Recent;
  ASSERT_EQ(r.Time.size(), 31u);
  EXPECT_EQ(r.Time.front(), kMinuteStart + 2);
  EXPECT_EQ(r.Time.back(), kMinuteStart + 62);
  // The tree's hottest core, and the package's draw from the status's reading on.
  const double hottest = m.Status().CPUTemperature.DisplayC;
  EXPECT_THAT(r.CPUC, ::testing::Each(Optional(hottest)));
  EXPECT_THAT(r.PackageW, ::testing::Each(Optional(6.0)));
  // No scan has run: no drive is known yet. Fan control is off, so the sample read the fans.
  EXPECT_THAT(r.DriveC, IsEmpty());
  EXPECT_THAT(r.FanRPM.at(std::string(testing::kFanIdCpu)),
              ::testing::Each(Optional(::testing::Ge(0.0))));
  EXPECT_TRUE(r.FanPWMPercent.contains(std::string(testing::kFanIdChassis)));
  ASSERT_EQ(doc.Minutes.Time.size(), 1u);
  EXPECT_THAT(doc.Minutes.PackageW, ElementsAre(Optional(6.0)));

  // The status's figure comes from the same meter, from the sample's window.
  const std::vector<PackageStatus> after =
      m.Status().Packages.value_or(std::vector<PackageStatus>{});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_THAT(after[0].PowerW, Optional(6.0));
  EXPECT_THAT(base::json::marshal(after[0]), ::testing::HasSubstr(R"("power_w":6)"));
}

TEST_F(HistorySampleTest, ASensorThatMovedIsFoundAgain) {
  clock.advance(2s);
  m.SampleHistory();
  // The driver was reloaded and its device came back under another number.
  const std::filesystem::path hwmon = tree.root() / "sys/class/hwmon";
  std::filesystem::path coretemp;
  for (const auto& entry : std::filesystem::directory_iterator(hwmon)) {
    if (tree.readFile("/sys/class/hwmon/" + entry.path().filename().string() + "/name") ==
        "coretemp\n") {
      coretemp = entry.path();
    }
  }
  ASSERT_FALSE(coretemp.empty());
  std::filesystem::rename(coretemp, hwmon / "hwmon42");
  for (int i = 0; i < 2; ++i) {
    clock.advance(2s);
    m.SampleHistory();
  }
  const HistoryWindow r = m.History().Recent;
  ASSERT_EQ(r.CPUC.size(), 3u);
  EXPECT_NE(r.CPUC[0], kNull);
  EXPECT_EQ(r.CPUC[1], kNull);  // the read that failed
  EXPECT_EQ(r.CPUC[2], r.CPUC[0]);
}

}  // namespace
}  // namespace zel::appliance
