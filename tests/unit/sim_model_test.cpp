// The simulated appliance's physics on a stepped clock: the processor against its power limit,
// its fans and an outside heat, fans lagging toward their duty, stopping and starting, and the
// drives' bursts and the sleeper's spells.
#include "tools/sim_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace zel::sim {
namespace {

using namespace std::chrono_literals;

constexpr int kCpuFan = 2;
constexpr int kChassisFan = 3;

// The tests index model.drives() in this order: 0 is sdb, 1 is sdc, the one sleeper and found
// asleep, and 2 is the NVMe drive. Channel 1 is a header without a fan.
FoundAppliance applianceAsFound() {
  return {
      .packageC = 51,
      .cpuFanChannel = kCpuFan,
      .chassisFanChannel = kChassisFan,
      .fans = {{.channel = 1, .rpm = 0, .fitted = false},
               {.channel = kCpuFan, .rpm = 1850, .fitted = true},
               {.channel = kChassisFan, .rpm = 1240, .fitted = true}},
      .drives = {{.name = "sdb", .celsius = 36, .ioTicks = 1000},
                 {.name = "sdc", .celsius = 37, .ioTicks = 2000, .sleeper = true, .asleep = true},
                 {.name = "nvme0n1", .celsius = 48, .ioTicks = 3000}}};
}

// Every fan in manual mode at `pwm`, at the power limit `pl1`.
Inputs manual(int64_t pwm, double pl1 = 6) {
  Inputs in{.pl1Watts = pl1};
  // Channel 1 gets a duty too, so that a test can show its empty header reading 0 even at full
  // duty.
  for (int channel : {1, kCpuFan, kChassisFan}) {
    in.fans[channel] = {.pwm = pwm, .mode = 1};
  }
  return in;
}

// The model is built on the clock, and members are initialised in the order they are declared, so
// the clock must stay first.
class SimModelTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  Model model{applianceAsFound(), clock};

  // The clock moves before the model steps, so a step sees the time that has just passed. State
  // carries over between calls: 1 s and then 9 s leave the model ten seconds on. A total that is
  // not a multiple of the step runs past it.
  void runFor(const Inputs& inputs, std::chrono::seconds total,
              std::chrono::milliseconds step = 1000ms) {
    for (std::chrono::milliseconds done{0}; done < total; done += step) {
      clock.advance(step);
      model.step(inputs);
    }
  }
};

// The processor after ten minutes of the same inputs, the load pattern alike in both runs.
double processorAfterTenMinutes(const Inputs& inputs) {
  // A fresh clock and model for each run, so two results differ by their inputs alone.
  testing::FakeClock clock;
  Model model(applianceAsFound(), clock);
  for (int s = 0; s < 600; ++s) {
    clock.advance(1s);
    model.step(inputs);
  }
  return model.packageC();
}

TEST(SimProcessorTest, RunsHotterWithAHigherLimitAndCoolerWithMoreAir) {
  Inputs cpuFanStopped = manual(153);
  cpuFanStopped.stoppedFans = {kCpuFan};
  const struct {
    std::string name;
    Inputs hotter, cooler;
  } cases[] = {
      {"a higher long-term limit", manual(153, 25), manual(153, 6)},
      {"less duty", manual(77), manual(255)},
      {"the processor fan stopped", cpuFanStopped, manual(153)},
  };
  for (const auto& c : cases) {
    const double hotter = processorAfterTenMinutes(c.hotter);
    const double cooler = processorAfterTenMinutes(c.cooler);
    // Three degrees of margin keep a mere ripple in the load from passing as an effect.
    EXPECT_GT(hotter, cooler + 3) << c.name;
    EXPECT_GT(cooler, 30) << c.name << ": never below the air around it";
    EXPECT_LE(hotter, 100) << c.name << ": throttled before that";
  }
}

// With an outside heat of 90 the package reads exactly that even at full duty, and cores 0 and 3
// sit 5 and 2 degrees below it. The second run has no heatC, so the same model must cool down.
TEST_F(SimModelTest, HeatHoldsTheProcessorUpUntilItEnds) {
  Inputs heated = manual(255);
  heated.heatC = 90;
  runFor(heated, 60s);
  EXPECT_EQ(model.packageMilliC(), 90'000);
  EXPECT_EQ(model.coreMilliC(0), 85'000);
  EXPECT_EQ(model.coreMilliC(3), 88'000);
  EXPECT_GT(model.boardZoneMilliC(), 30'000);

  runFor(manual(255), 60s);
  EXPECT_LT(model.packageC(), 60) << "full fans cool it back once the heat is gone";
}

// The energy counter over ten minutes, as the daemon's meter reads it: the mean draw lies between
// the idle draw and the idle draw plus the limit, and the counter wraps where RAPL's does.
TEST(SimProcessorTest, EnergyCounterAdvancesWithTheDrawAndWraps) {
  constexpr uint64_t kRange = 262'143'328'850;
  // Microjoules divided by 1e6 and by 600 seconds give the mean watts.
  auto meanWatts = [&](double pl1, uint64_t startUJ) {
    FoundAppliance found = applianceAsFound();
    found.energyUJ = startUJ;
    found.maxEnergyRangeUJ = kRange;
    testing::FakeClock clock;
    Model model(found, clock);
    for (int s = 0; s < 600; ++s) {
      clock.advance(1s);
      model.step(manual(153, pl1));
    }
    const uint64_t end = model.energyUJ();
    EXPECT_LT(end, kRange);
    // An end below the start means one wrap, which adds the range back. Two cannot happen: the
    // range is about 262,143 J, and ten minutes at 25 W take 15,000 J.
    const uint64_t used = end >= startUJ ? end - startUJ : end + kRange - startUJ;
    return static_cast<double>(used) / 1e6 / 600;
  };
  const double atSix = meanWatts(6, 1'000);
  EXPECT_GT(atSix, 1.5);
  EXPECT_LT(atSix, 7.5);
  EXPECT_GT(meanWatts(25, 1'000), atSix + 5);
  // The counter starts 1 J before its range ends, so a draw above 1.5 W wraps it early in the run.
  // A wrap left out of the sum would shift the mean by some 437 W, far beyond the tolerance.
  const double wrapped = meanWatts(6, kRange - 1'000'000);
  EXPECT_NEAR(wrapped, atSix, 0.01);
}

// In mode 1 the speed is 20 % of full plus 80 % times the duty: 153 of 255 is 0.6, which gives
// 0.68 of full speed. In mode 2 the duty follows the processor instead of pwm: 0.3 at 30 degrees,
// 0.65 at 60 and 1 at 90.
TEST(SimFanTest, SettledSpeedFollowsDutyAndMode) {
  const struct {
    FanControl control;
    double processorC;
    double rpm;
  } cases[] = {
      {{.pwm = 255, .mode = 1}, 50, kFullSpeedRpm},
      {{.pwm = 0, .mode = 1}, 50, kFullSpeedRpm * 0.2},
      {{.pwm = 153, .mode = 1}, 50, kFullSpeedRpm * (0.2 + 0.8 * 0.6)},
      {{.pwm = 0, .mode = 0}, 50, kFullSpeedRpm},  // full speed whatever the duty
      {{.pwm = 96, .mode = 2}, 30, kFullSpeedRpm * (0.2 + 0.8 * 0.3)},
      {{.pwm = 96, .mode = 2}, 60, kFullSpeedRpm * (0.2 + 0.8 * 0.65)},
      {{.pwm = 96, .mode = 2}, 90, kFullSpeedRpm},
      {{.pwm = 10, .mode = 7}, 50, kFullSpeedRpm},  // a mode the chip does not know
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(settledRpm(c.control, c.processorC), c.rpm)
        << "pwm " << c.control.pwm << " mode " << c.control.mode << " at " << c.processorC;
  }
}

// One second must move the fan but leave it over 100 rpm short of its target, and ten seconds must
// bring it within 5 rpm. Both directions are checked, the second starting from the slow speed the
// first one reached.
TEST_F(SimModelTest, FansSpinTowardTheirDutyWithALag) {
  const Inputs slow = manual(77);
  const auto slowRpm = static_cast<int64_t>(settledRpm({.pwm = 77, .mode = 1}, 0));
  runFor(slow, 1s);
  EXPECT_LT(model.fanRpm(kCpuFan), 1850) << "slowing";
  EXPECT_GT(model.fanRpm(kCpuFan), slowRpm + 100) << "but not at once";
  runFor(slow, 9s);
  EXPECT_NEAR(model.fanRpm(kCpuFan), slowRpm, 5);

  const Inputs full = manual(255);
  runFor(full, 1s);
  EXPECT_GT(model.fanRpm(kCpuFan), slowRpm + 100);
  EXPECT_LT(model.fanRpm(kCpuFan), 2500);
  runFor(full, 9s);
  EXPECT_NEAR(model.fanRpm(kCpuFan), kFullSpeedRpm, 5);
  EXPECT_EQ(model.fanRpm(1), 0) << "an empty header reads 0 whatever its duty";
}

TEST_F(SimModelTest, AStoppedFanCoastsToZeroAndStartsAgain) {
  Inputs stopped = manual(255);
  stopped.stoppedFans = {kCpuFan};
  runFor(stopped, 1s);
  EXPECT_GT(model.fanRpm(kCpuFan), 0) << "coasting";
  // Six seconds after the stop the reading must be exactly 0, not merely close to it, although the
  // duty is still 255.
  runFor(stopped, 5s);
  EXPECT_EQ(model.fanRpm(kCpuFan), 0);
  EXPECT_GT(model.fanRpm(kChassisFan), 2000) << "the other fan turns on";

  runFor(manual(255), 1s);
  EXPECT_GT(model.fanRpm(kCpuFan), 1000);
  runFor(manual(255), 9s);
  EXPECT_NEAR(model.fanRpm(kCpuFan), kFullSpeedRpm, 5);
}

// burstUtilization depends on the drive's index and the time alone, so it is sampled here without
// a model. Rest is exactly 0, and the set counts distinct levels by exact value.
TEST(SimDriveTest, BurstsComeAtVariedLevelsBetweenRests) {
  for (size_t drive = 0; drive < 3; ++drive) {
    std::set<double> levels;
    int rest = 0;
    for (int s = 0; s < 900; ++s) {
      const double u = burstUtilization(drive, Seconds(s));
      levels.insert(u);
      rest += u == 0 ? 1 : 0;
    }
    EXPECT_GE(levels.size(), 4U) << "drive " << drive << ": rest and at least three levels";
    EXPECT_GT(rest, 300) << "drive " << drive << " rests most of the time";
    EXPECT_LT(rest, 850) << "drive " << drive << " works now and then";
  }
  // Counts the seconds in which drives 0 and 1 differ, resting seconds included.
  int apart = 0;
  for (int s = 0; s < 900; ++s) {
    apart += burstUtilization(0, Seconds(s)) != burstUtilization(1, Seconds(s)) ? 1 : 0;
  }
  EXPECT_GT(apart, 200) << "the drives do not work in step";
}

TEST_F(SimModelTest, TheSleeperRestsThenWakesWithWorkWhileTheOthersKeepWorking) {
  const std::vector<DriveReading> start = model.drives();
  ASSERT_EQ(start.size(), 3U);
  EXPECT_TRUE(start[1].asleep);

  // Stops one second before the sleeping spell ends. The next five seconds cross that end, so the
  // wake-up is pinned to the spell's length.
  runFor(manual(153), std::chrono::duration_cast<std::chrono::seconds>(Model::kAsleepSpell) - 1s);
  std::vector<DriveReading> drives = model.drives();
  EXPECT_TRUE(drives[1].asleep);
  EXPECT_EQ(drives[1].ioTicks, start[1].ioTicks) << "a spun-down disk does no work";
  EXPECT_GT(drives[0].ioTicks, start[0].ioTicks);
  EXPECT_GT(drives[2].ioTicks, start[2].ioTicks);
  EXPECT_FALSE(drives[0].asleep);

  runFor(manual(153), 5s);
  drives = model.drives();
  EXPECT_FALSE(drives[1].asleep);
  EXPECT_GT(drives[1].ioTicks, start[1].ioTicks + 1000) << "woken by work";

  // Counted from a few seconds into the awake spell, a whole spell more lands past its end.
  runFor(manual(153), std::chrono::duration_cast<std::chrono::seconds>(Model::kAwakeSpell));
  EXPECT_TRUE(model.drives()[1].asleep) << "and down again";
}

TEST_F(SimModelTest, TheFrontDisksSleepWhileTheOperatorSaysAndWakeAfter) {
  Inputs asleep = manual(153);
  // The flag reaches sdb, which is no sleeper and would otherwise be working, as well as sdc.
  asleep.frontDisksAsleep = true;
  const std::vector<DriveReading> start = model.drives();
  runFor(asleep, 30s);
  std::vector<DriveReading> drives = model.drives();
  EXPECT_TRUE(drives[0].asleep);
  EXPECT_TRUE(drives[1].asleep);
  EXPECT_FALSE(drives[2].asleep) << "an NVMe drive has no standby";
  EXPECT_EQ(drives[0].ioTicks, start[0].ioTicks);

  runFor(manual(153), 5s);
  EXPECT_FALSE(model.drives()[0].asleep);
}

TEST(SimDriveTest, ASleeperFoundAwakeStartsItsAwakeSpell) {
  testing::FakeClock clock;
  FoundAppliance start = applianceAsFound();
  start.drives[1].asleep = false;
  Model model(start, clock);
  EXPECT_FALSE(model.drives()[1].asleep);
  // A single step jumps over the whole spell, so the change must follow from the time passed and
  // not from the number of steps.
  clock.advance(std::chrono::duration_cast<std::chrono::seconds>(Model::kAwakeSpell) + 1s);
  model.step(manual(153));
  EXPECT_TRUE(model.drives()[1].asleep);
}

TEST_F(SimModelTest, DriveTemperaturesDriftWithinAFewDegrees) {
  std::set<int> seen;
  for (int minute = 0; minute < 20; ++minute) {
    // Twelve steps of 5 s make up the minute; the drift must hold for steps longer than the usual
    // second.
    runFor(manual(153), 60s, 5000ms);
    for (const DriveReading& drive : model.drives()) {
      seen.insert(drive.celsius);
      const int found = drive.name == "sdb" ? 36 : drive.name == "sdc" ? 37 : 48;
      EXPECT_NEAR(drive.celsius, found, 8) << drive.name;
    }
  }
  // The three starting temperatures give 3 values, so at least four more must turn up over the
  // twenty minutes.
  EXPECT_GT(seen.size(), 6U) << "temperatures move";
}

}  // namespace
}  // namespace zel::sim
