// The shared fakes are test infrastructure other tests lean on; what they promise is checked
// here once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_processes.h"
#include "tests/support/matchers.h"

namespace zel::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeOnlyWhenTimeIsSteppedPastTheirDeadline) {
  FakeClock clock;
  const base::Time start = clock.now();
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleepFor({}, 10s); });
  // Wait until the other thread is really asleep. If the clock moved first, the sleep could take
  // its deadline from a later time and get() below would hang.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.lastSleep(), 10s);
  clock.advance(9s);
  // The 50ms are real time, not the fake clock's. With 9 of 10 seconds stepped, the sleeper must
  // still be blocked.
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(clock.now().unixSeconds() - start.unixSeconds(), 10);
}

TEST(FakeClockTest, AStopEndsASleepAtOnce) {
  FakeClock clock;
  std::stop_source stop;
  auto sleeper =
      std::async(std::launch::async, [&] { return clock.sleepFor(stop.get_token(), 1h); });
  // Makes sure the stop meets a sleep already under way, not one that has yet to begin.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // False tells the caller that the sleep was cut short; a sleep that ran its length returns true.
  EXPECT_FALSE(sleeper.get());
}

TEST(FakeClockTest, AdvanceOnSleepMovesTheClockInsteadOfBlocking) {
  FakeClock clock;
  clock.advanceOnSleep(true);
  const auto start = clock.monotonic();
  EXPECT_TRUE(clock.sleepFor({}, 300ms));
  EXPECT_TRUE(clock.sleepFor({}, 200ms));
  EXPECT_EQ(clock.monotonic() - start, 500ms);
  EXPECT_EQ(clock.lastSleep(), 200ms);

  // As with the real clock, a requested stop ends the sleep with no time passing.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleepFor(stop.get_token(), 1h));
  EXPECT_EQ(clock.monotonic() - start, 500ms);
}

TEST(FakeClockTest, AdvanceOnSleepWaitsAtTheLimitUntilItMoves) {
  FakeClock clock;
  clock.advanceOnSleep(true);
  const auto start = clock.monotonic();
  clock.limitAdvanceOnSleep(start + 250ms);
  // This sleep ends at 200ms, inside the 250ms limit. The next would end at 300ms, so it is held
  // with the clock still at 200ms. Raising the limit to exactly 300ms is enough to release it.
  EXPECT_TRUE(clock.sleepFor({}, 200ms));
  auto held = std::async(std::launch::async, [&] { return clock.sleepFor({}, 100ms); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.monotonic() - start, 200ms);
  clock.limitAdvanceOnSleep(start + 300ms);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(clock.monotonic() - start, 300ms);

  // A stop ends a sleep held at the limit, with no time passing.
  std::stop_source stop;
  auto stopped =
      std::async(std::launch::async, [&] { return clock.sleepFor(stop.get_token(), 1s); });
  // The sleep would end at 1300ms, past the 300ms limit, so it is held until the stop.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(clock.monotonic() - start, 300ms);
}

TEST(FakeProcessesTest, AnswersRefusesAndRecords) {
  FakeProcesses processes;
  processes.answer("smartctl", {.exitCode = 4, .out = "{}"});
  processes.refuse("lsblk", base::Error("fork/exec /bin/lsblk: permission denied"));
  auto answered = processes.run({.program = "smartctl", .args = {"-j"}}, {});
  ASSERT_THAT(answered, IsOk());
  EXPECT_EQ(answered->exitCode, 4);
  EXPECT_THAT(processes.run({.program = "lsblk"}, {}),
              HasMessage("fork/exec /bin/lsblk: permission denied"));
  // A program that was neither answered nor refused behaves as if it were not installed. Failed
  // runs are recorded too, hence three calls below.
  auto missing = processes.run({.program = "hdparm"}, {});
  EXPECT_THAT(missing, HasMessage("exec: \"hdparm\": executable file not found in $PATH"));
  EXPECT_THAT(missing, Is(base::errNotFound));
  ASSERT_EQ(processes.calls().size(), 3u);
  EXPECT_EQ(processes.calls()[0].args, std::vector<std::string>{"-j"});
}

}  // namespace
}  // namespace zel::testing
