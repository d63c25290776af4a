/*
 * Checks how disk activity is derived from the kernel's busy-time counter and carried into the
 * cached storage status. Two samples of a counter give a utilization, the utilization gives a
 * level, and the level is merged with what the slot showed before. The tests follow that path from
 * the pure calculations, through reading a fake `stat` file, to whole rounds over several slots. A
 * round takes its targets from the status, samples them and applies the results, with
 * `blockIOSamples` holding the previous sample of each device between rounds. Time comes from a
 * fake clock that moves only when a test advances it, which makes the percentages exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/appliance/storage.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Ticks are milliseconds of busy time, so they can be divided directly by the elapsed
// milliseconds. The remembered utilization is left at its default, as the calculation under test
// takes just the counter and the time.
blockIOSample sampleAt(uint64_t ticks, milliseconds at) {
  return {.IOTicks = ticks, .SampledAt = base::Clock::Instant(at)};
}

TEST(StorageUtilizationTest, BusyTimeOverElapsedTimeGivesTheLevel) {
  // Cases sit on both sides of each boundary: 0.25 is idle and 0.5 light, 10.4 light and 10.5
  // medium, 50.4 medium and 50.5 heavy, 70.4 heavy and 70.5 busy, 99.4 busy and 99.5 full.
  const struct {
    uint64_t busy;
    milliseconds elapsed;
    double utilization;
    std::string_view level;
  } cases[] = {
      {1000, milliseconds(2000), 50, "medium"},
      {1990, milliseconds(2000), 99.5, "full"},
      {1000, milliseconds(1000), 100, "full"},
      {3000, milliseconds(1000), 100, "full"},  // more busy time than passed: capped
      {5, milliseconds(2000), 0.25, "idle"},
      {10, milliseconds(2000), 0.5, "light"},
      {105, milliseconds(1000), 10.5, "medium"},
      {104, milliseconds(1000), 10.4, "light"},
      {505, milliseconds(1000), 50.5, "heavy"},
      {504, milliseconds(1000), 50.4, "medium"},
      {705, milliseconds(1000), 70.5, "busy"},
      {704, milliseconds(1000), 70.4, "heavy"},
      {994, milliseconds(1000), 99.4, "busy"},
      {0, milliseconds(2000), 0, "idle"},
      {1, milliseconds(1), 100, "full"},
  };
  for (const auto& c : cases) {
    // Both samples start from values other than zero, so the result is right only if differences
    // are used: 1000 busy in 2000 ms is 50 percent whatever the counter read before.
    const std::optional<double> got = storageUtilization(
        sampleAt(7000, milliseconds(500)), sampleAt(7000 + c.busy, milliseconds(500) + c.elapsed));
    ASSERT_TRUE(got) << c.busy << "/" << c.elapsed.count();
    EXPECT_DOUBLE_EQ(*got, c.utilization) << c.busy << "/" << c.elapsed.count();
    EXPECT_EQ(activityFromUtilization(*got), c.level) << c.busy << "/" << c.elapsed.count();
  }
}

TEST(StorageUtilizationTest, NoValueWithoutElapsedTimeOrWhenTheCounterWentBack) {
  const blockIOSample earlier = sampleAt(5000, milliseconds(10'000));
  EXPECT_EQ(storageUtilization(earlier, sampleAt(5100, milliseconds(10'000))), std::nullopt);
  // Less than a whole millisecond counts as none.
  EXPECT_EQ(storageUtilization(
                earlier,
                {.IOTicks = 5100, .SampledAt = earlier.SampledAt + std::chrono::microseconds(999)}),
            std::nullopt);
  // One tick less than before, although 2 s have passed. Subtracting these unsigned numbers would
  // wrap round to a huge busy time, so the case has to be caught first.
  EXPECT_EQ(storageUtilization(earlier, sampleAt(4999, milliseconds(12'000))), std::nullopt);
  // Here the counter rose but the clock went back by a second, which gives no value either.
  EXPECT_EQ(storageUtilization(earlier, sampleAt(5100, milliseconds(9'000))), std::nullopt);
}

TEST(MergeStorageActivityTest, SleepingDrivesWakeOnlyForRealWork) {
  // A sleeping drive stays asleep for `idle` and `unknown`, and then any utilization is dropped,
  // even a measured 0.0. Another level replaces the state and brings its utilization along. A
  // drive that was not sleeping simply takes the new level, including `unknown`.
  const struct {
    std::string_view current;
    std::string_view level;
    std::optional<double> utilization;
    storageActivity want;
  } cases[] = {
      {"sleeping", "idle", 0.0, {"sleeping", std::nullopt}},
      {"sleeping", "idle", std::nullopt, {"sleeping", std::nullopt}},
      {"sleeping", "unknown", std::nullopt, {"sleeping", std::nullopt}},
      {"sleeping", "light", 0.5, {"light", 0.5}},
      {"sleeping", "full", 100.0, {"full", 100.0}},
      {"medium", "idle", 0.0, {"idle", 0.0}},
      {"heavy", "unknown", std::nullopt, {"unknown", std::nullopt}},
      {"", "idle", std::nullopt, {"idle", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeStorageActivity(c.current, c.level, c.utilization), c.want)
        << c.current << " + " << c.level;
  }
}

class ReadBlockActivityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  testing::FakeClock clock;
  // Holds a pointer to `clock`, which is therefore declared first and outlives it.
  SystemRoot sys{.Root = tmp.path().string(), .clock = &clock};
  blockIOSamples samples;

  // `ioTicks` is the counter's new absolute value, not the increase. Clock and file must both
  // change before the read, since one call records the two together as the next baseline.
  storageActivity sampleAfter(milliseconds step, uint64_t ioTicks) {
    clock.advance(step);
    tree.blockStat("sda", ioTicks);
    return readBlockActivity(sys, samples, "sda");
  }
};

TEST_F(ReadBlockActivityTest, FirstSampleIsABaselineThenEachTickShowsTheLastPeriod) {
  tree.blockStat("sda", 40'000);
  // With nothing to compare against, the first read reports idle without a utilization and stores
  // the sample.
  EXPECT_EQ(readBlockActivity(sys, samples, "sda"), (storageActivity{"idle", std::nullopt}));
  EXPECT_EQ(sampleAfter(milliseconds(2000), 41'000), (storageActivity{"medium", 50.0}));
  // A tiny measured value is shown as exactly 0.
  EXPECT_EQ(sampleAfter(milliseconds(2000), 41'005), (storageActivity{"idle", 0.0}));
  // 10 ticks in 2000 ms are 0.5 percent, measured from 41'005 and not from the first sample: every
  // good read moves the baseline.
  EXPECT_EQ(sampleAfter(milliseconds(2000), 41'015), (storageActivity{"light", 0.5}));
  const std::optional<blockIOSample> stored = samples.loadBlockIO("sda");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->IOTicks, 41'015u);
  EXPECT_EQ(stored->SampledAt, clock.monotonic());
  EXPECT_TRUE(stored->HasUtil);
  EXPECT_DOUBLE_EQ(stored->Util, 0.5);
}

TEST_F(ReadBlockActivityTest, CounterGoingBackRepeatsThePreviousUtilization) {
  tree.blockStat("sda", 90'000);
  (void)readBlockActivity(sys, samples, "sda");
  // 1600 ticks in 2000 ms make 80 percent, the value that the next read has to repeat.
  EXPECT_EQ(sampleAfter(milliseconds(2000), 91'600), (storageActivity{"busy", 80.0}));
  // Another disk took the name: its counter starts low, and becomes the new baseline.
  EXPECT_EQ(sampleAfter(milliseconds(2000), 100), (storageActivity{"busy", 80.0}));
  EXPECT_EQ(samples.loadBlockIO("sda")->IOTicks, 100u);
  // 300 ticks since the new baseline of 100, over 2000 ms, are 15 percent; normal measuring
  // resumes after one repeated value.
  EXPECT_EQ(sampleAfter(milliseconds(2000), 400), (storageActivity{"medium", 15.0}));
}

TEST_F(ReadBlockActivityTest, NoUtilizationUntilTimeHasPassed) {
  tree.blockStat("sda", 1000);
  (void)readBlockActivity(sys, samples, "sda");
  // The counter moved but no time passed, and unlike in the test above there is no earlier
  // utilization to repeat, so none is given.
  EXPECT_EQ(sampleAfter(milliseconds(0), 1500), (storageActivity{"idle", std::nullopt}));
}

TEST_F(ReadBlockActivityTest, UnreadableCounterIsUnknownAndLeavesTheStoredSample) {
  tree.blockStat("sda", 40'000);
  (void)readBlockActivity(sys, samples, "sda");
  const blockIOSample baseline = *samples.loadBlockIO("sda");

  const std::string statPath = "/sys/class/block/sda/stat";
  // The busy time is the tenth field. In turn it is missing, not a number, negative, written with
  // a plus sign, one more than 64 bits can hold, and absent because the file is empty. Each must
  // be refused rather than read as some number.
  for (const std::string& stat :
       {std::string("1 2 3 4 5 6 7 8 9\n"), std::string("1 2 3 4 5 6 7 8 9 ticks 11\n"),
        std::string("1 2 3 4 5 6 7 8 9 -5 11\n"), std::string("1 2 3 4 5 6 7 8 9 +5 11\n"),
        std::string("1 2 3 4 5 6 7 8 9 18446744073709551616 11\n"), std::string("")}) {
    clock.advance(milliseconds(2000));
    tree.writeFile(statPath, stat);
    EXPECT_EQ(readBlockActivity(sys, samples, "sda"), (storageActivity{"unknown", std::nullopt}))
        << stat;
  }
  tree.remove(statPath);
  EXPECT_EQ(readBlockActivity(sys, samples, "sda"), (storageActivity{"unknown", std::nullopt}));
  // A device that never existed gives the same answer, and the check below shows that asking for
  // it leaves no entry behind.
  EXPECT_EQ(readBlockActivity(sys, samples, "sdz"), (storageActivity{"unknown", std::nullopt}));
  EXPECT_EQ(samples.loadBlockIO("sda")->IOTicks, baseline.IOTicks);
  EXPECT_EQ(samples.loadBlockIO("sda")->SampledAt, baseline.SampledAt);
  EXPECT_FALSE(samples.loadBlockIO("sdz"));

  // The next good sample is measured against the untouched baseline: 14 s have passed.
  clock.advance(milliseconds(2000));
  // Six bad reads and this one advanced the clock by 2 s each, so 7'000 ticks over 14'000 ms are
  // 50 percent. Had a failed read moved the baseline, the result would be higher.
  tree.blockStat("sda", 40'000 + 7'000);
  EXPECT_EQ(readBlockActivity(sys, samples, "sda"), (storageActivity{"medium", 50.0}));
}

StorageSlot slot(std::string id, std::string state, std::string device, std::string activity = "",
                 std::optional<double> utilization = std::nullopt) {
  return {.ID = std::move(id),
          .State = std::move(state),
          .Activity = std::move(activity),
          .Utilization = utilization,
          .Device = std::move(device)};
}

// The order matters to the tests below, which reach slots by index: 0 is front-1, 3 is the
// sleeping front-4, 4 is front-5 and 5 is m2-1.
StorageStatus cachedStatus() {
  return {.Slots = std::vector<StorageSlot>{
              slot("front-1", "used", "/dev/sdb", "medium", 20.0),
              slot("front-2", "empty", ""),
              slot("front-3", "unknown", "", "", std::nullopt),
              slot("front-4", "present", "/dev/sdd", "sleeping"),
              slot("front-5", "empty", "/dev/sde"),  // a device on an empty slot is not sampled
              slot("m2-1", "warning", "/dev/nvme0n1", "idle"),
          }};
}

TEST(StorageActivityTargetsTest, DrivesOfSlotsThatAreNotEmptyInSlotOrder) {
  // A target pairs the slot id with the device name without `/dev/`. front-3 is not empty but has
  // no device, so it yields no target. A status without a slot list yields none and does not fail.
  EXPECT_THAT(storageActivityTargets(cachedStatus()),
              ElementsAre(activityTarget{"front-1", "sdb"}, activityTarget{"front-4", "sdd"},
                          activityTarget{"m2-1", "nvme0n1"}));
  EXPECT_THAT(storageActivityTargets(StorageStatus{}), ::testing::IsEmpty());
}

TEST(ApplyStorageActivityTest, UpdatesOnlySlotsThatStillHoldTheSampledDrive) {
  StorageStatus status = cachedStatus();
  // The scan that ran meanwhile put another disk into front-1.
  (*status.Slots)[0].Device = "/dev/sdf";
  const std::vector<activityResult> results = {
      {"front-1", "sdb", "full", 100.0},
      {"front-4", "sdd", "idle", 0.0},
      {"m2-1", "nvme0n1", "light", 3.5},
      {"front-5", "sde", "busy", 90.0},
  };
  // Three different reasons leave a slot as it was: front-1 now holds sdf while the result is for
  // sdb, front-4 is asleep and the result is idle, and front-5 is empty. Only m2-1 changes.
  applyStorageActivity(status, results);
  const std::vector<StorageSlot>& slots = *status.Slots;
  EXPECT_EQ(slots[0].Activity, "medium");
  EXPECT_EQ(slots[0].Utilization, 20.0);
  EXPECT_EQ(slots[3].Activity, "sleeping");  // idle is no sign of waking up
  EXPECT_EQ(slots[3].Utilization, std::nullopt);
  EXPECT_EQ(slots[4].Activity, "");
  EXPECT_EQ(slots[5].Activity, "light");
  EXPECT_EQ(slots[5].Utilization, 3.5);

  applyStorageActivity(status, std::vector<activityResult>{{"front-4", "sdd", "light", 0.5}});
  EXPECT_EQ(status.Slots->at(3).Activity, "light");
  EXPECT_EQ(status.Slots->at(3).Utilization, 0.5);
}

TEST(CachedActivityOfTest, MatchesSlotAndKernelName) {
  const StorageStatus status = cachedStatus();
  EXPECT_EQ(cachedActivityOf(status, "front-1", "sdb"), (storageActivity{"medium", 20.0}));
  EXPECT_EQ(cachedActivityOf(status, "front-4", "sdd"), (storageActivity{"sleeping", {}}));
  // Slot and device must both match: sdd is cached, but under front-4. The next line shows that an
  // empty name does not match an empty slot, although the two texts are equal.
  EXPECT_EQ(cachedActivityOf(status, "front-1", "sdd"), (storageActivity{"unknown", {}}));
  EXPECT_EQ(cachedActivityOf(status, "front-2", ""), (storageActivity{"unknown", {}}));
  EXPECT_EQ(cachedActivityOf(StorageStatus{}, "front-1", "sdb"), (storageActivity{"unknown", {}}));
}

TEST(SampleStorageActivityTest, SamplesEveryTargetAndCarriesTheLevelIntoTheCache) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path());
  testing::FakeClock clock;
  const SystemRoot sys{.Root = tmp.path().string(), .clock = &clock};
  blockIOSamples samples;
  tree.blockStat("sdb", 1000);
  tree.blockStat("sdd", 1000);

  StorageStatus status = cachedStatus();
  // Taken once and used for both rounds, which works because no slot changes its drive in between.
  const std::vector<activityTarget> targets = storageActivityTargets(status);
  // The first round has no earlier samples, so front-1 loses its cached 20 percent and becomes
  // idle. No counter file exists for nvme0n1, which turns its slot to unknown.
  applyStorageActivity(status, sampleStorageActivity(sys, samples, targets));
  EXPECT_EQ(cachedActivityOf(status, "front-1", "sdb"), (storageActivity{"idle", {}}));
  EXPECT_EQ(cachedActivityOf(status, "front-4", "sdd"), (storageActivity{"sleeping", {}}));
  EXPECT_EQ(cachedActivityOf(status, "m2-1", "nvme0n1"), (storageActivity{"unknown", {}}));

  clock.advance(milliseconds(2000));
  tree.blockStat("sdb", 1400);
  tree.blockStat("sdd", 2200);
  // sdb gained 400 ticks in 2000 ms, 20 percent, and sdd 1200, 60 percent. The second is enough to
  // end the sleeping state that survived the first round.
  applyStorageActivity(status, sampleStorageActivity(sys, samples, targets));
  EXPECT_EQ(cachedActivityOf(status, "front-1", "sdb"), (storageActivity{"medium", 20.0}));
  EXPECT_EQ(cachedActivityOf(status, "front-4", "sdd"), (storageActivity{"heavy", 60.0}));
}

TEST(BlockIOSamplesTest, ConcurrentUseKeepsTheLatestSamplePerDevice) {
  blockIOSamples samples;
  constexpr uint64_t kRounds = 2000;
  std::vector<std::jthread> writers;
  for (const char* kname : {"sda", "sdb", "nvme0n1"}) {
    // Each thread works on its own device, so the sample it loads must be the one it stored in the
    // round before: nothing in round 1, then i - 1. A lost update or a mix-up between devices
    // would break that sequence.
    writers.emplace_back([&samples, kname] {
      for (uint64_t i = 1; i <= kRounds; ++i) {
        const std::optional<blockIOSample> previous = samples.loadBlockIO(kname);
        EXPECT_EQ(previous ? previous->IOTicks : 0, i - 1);
        samples.storeBlockIO(kname, {.IOTicks = i});
      }
    });
  }
  // Destroying a `std::jthread` joins it, so all writers have finished before the final values are
  // read.
  writers.clear();
  for (const char* kname : {"sda", "sdb", "nvme0n1"}) {
    EXPECT_EQ(samples.loadBlockIO(kname)->IOTicks, kRounds) << kname;
  }
}

}  // namespace
}  // namespace zel::appliance
