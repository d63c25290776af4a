// Hold detection against sequences of line readings at stepped poll times: debouncing, the 3, 9
// and 15 s stages, release actions, learned polarity, presses too long to be holds and read
// failures.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/appliance/gpio.h"
#include "internal/appliance/manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_port.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::FakePortReader;
using testing::HasMessage;
using ::testing::IsEmpty;
using testing::IsOk;

// An hour past the clock's epoch, so that poll time 0 in the tables differs from a
// default-constructed time point.
const gpioInstant kStart{std::chrono::hours(1)};

// Turns a table's milliseconds into a poll instant. Readings and expected texts share this scale,
// so a hold can be checked by subtraction: accepted at 1100 and confirmed at 4100 makes 3000 ms.
gpioInstant at(int64_t ms) {
  return kStart + milliseconds(ms);
}

// Starts from the default section and gives the copy button, at index 0, its own actions. The four
// values stand for short, 3 s, 9 s and 15 s in that order, and they differ, so the action in an
// expected text shows which stage was chosen on release.
GPIOConfig enabledConfig() {
  GPIOConfig gpio = DefaultGPIOConfig();
  gpio.Enabled = true;
  GPIOActions& copy = (*gpio.Buttons)[0].Actions;
  copy = {"none", "log", "refresh_storage", "script:backup"};
  // The script must exist under the identifier that `script:backup` names. A reference to a
  // missing script makes the section invalid, and an invalid section is refused by the poll with
  // an error.
  gpio.Scripts = std::vector<GPIOScript>{{.ID = "backup", .Name = "Backup", .Body = "echo hi"}};
  return gpio;
}

// An event as one line: poll time, kind, button, stage, duration and action.
std::string describe(int64_t atMs, const GPIOEvent& event) {
  // The cast cuts off fractions of a millisecond. The tables step in whole milliseconds, so 8999
  // ms and 9000 ms stay distinct in the texts.
  const auto held = std::chrono::duration_cast<milliseconds>(event.Duration).count();
  // Feedback is an optional that action events leave empty, so it is dereferenced on this branch
  // alone.
  if (IsFeedback(event)) {
    return fmt::format("{} feedback {} {} {}ms {}/{}", atMs, event.ButtonID, event.Stage, held,
                       event.Feedback->Tones, event.Feedback->Flashes);
  }
  return fmt::format("{} action {} {} {}ms {}", atMs, event.ButtonID, event.Stage, held,
                     event.Action);
}

struct Reading {
  int64_t ms;
  bool pressed;  // the copy button, held down at this poll
};

// GoogleTest builds a new fixture for each test, but within a test `runtime` and `port` carry over
// from one call of run to the next. A later call therefore continues the same history and needs
// later times, unless the test resets `runtime` first.
class GPIOPollTest : public ::testing::Test {
 protected:
  gpioRuntimeState runtime;
  FakePortReader port;
  GPIOConfig gpio = enabledConfig();

  // Sets the copy line before each poll and collects what that poll reports as text. Within one
  // poll, events come first and overlong presses after them; an empty result means that no poll
  // reported anything.
  std::vector<std::string> run(const std::vector<Reading>& readings) {
    std::vector<std::string> seen;
    for (const Reading& r : readings) {
      port.setPressed("copy", r.pressed);
      GPIOPollResult result = pollGPIO(runtime, gpio, &port, at(r.ms));
      // A non-fatal check, since the ASSERT macros cannot be used in a function that returns a
      // value. A failed poll is reported with its time and the sequence goes on.
      EXPECT_THAT(result.error, IsOk()) << r.ms;
      for (const GPIOEvent& event : result.events) {
        seen.push_back(describe(r.ms, event));
      }
      // Overlong presses come back in a list of their own, apart from the events, because they
      // carry neither a stage nor an action.
      for (const GPIOOverlongPress& press : result.overlongPresses) {
        seen.push_back(
            fmt::format("{} overlong {} {}ms", r.ms, press.ButtonID,
                        std::chrono::duration_cast<milliseconds>(press.Duration).count()));
      }
    }
    return seen;
  }

  // Polls every 100 ms from 0 to `endMs`, the copy button down from `downMs` until `upMs`.
  static std::vector<Reading> every100ms(int64_t downMs, int64_t upMs, int64_t endMs) {
    std::vector<Reading> readings;
    // The end time is included. It has to lie at least 100 ms after the release, or the poll that
    // accepts the release is missing and no action appears.
    for (int64_t t = 0; t <= endMs; t += 100) {
      // The interval is half open: with 1000 and 3900 the last pressed reading is at 3800 and the
      // first released one at 3900, which is accepted at 4000.
      readings.push_back({t, t >= downMs && t < upMs});
    }
    return readings;
  }

  // Needs a poll that has filled `buttons`. After a reset the optional is empty and must not be
  // dereferenced, so tests of a reset look at `runtime.buttons` directly.
  const gpioButtonRuntime& copy() const { return runtime.buttons->at("copy"); }
};

// A level must persist for 100 ms before it is accepted, and the hold is measured between
// acceptances. In the case of three seconds the line changes at 1000 and is accepted at 1100, so
// the 3 s stage is confirmed at 4100; the line returns at 5000, is accepted at 5100, and 4000 ms
// are reported. Feedback is raised while the button is held, the action once on release.
TEST_F(GPIOPollTest, TurnsLineSequencesIntoStagesAndActions) {
  struct Case {
    std::string name;
    std::vector<Reading> readings;
    // The complete output in order. An empty list requires that neither feedback nor an action was
    // raised.
    std::vector<std::string> want;
  } cases[] = {
      // Accepted at 1100, released at 4000: 2.9 s held.
      {"short press", every100ms(1000, 3900, 5000), {}},
      {"three seconds at 100 ms polls",
       every100ms(1000, 5000, 6000),
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "5100 action copy 长按 3 秒 4000ms log"}},
      {"ten seconds",
       every100ms(1000, 11000, 12000),
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "10100 feedback copy 长按 9 秒 9000ms 2/2",
        "11100 action copy 长按 9 秒 10000ms refresh_storage"}},
      {"twenty seconds",
       every100ms(1000, 21000, 22000),
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "10100 feedback copy 长按 9 秒 9000ms 2/2",
        "16100 feedback copy 长按 15 秒 15000ms 3/3",
        "21100 action copy 长按 15 秒 20000ms script:backup"}},
      {"just below and at 3 s",
       {{0, false},
        {1000, true},
        {1100, true},
        {4099, true},
        {4100, true},
        {4200, false},
        {4300, false}},
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "4300 action copy 长按 3 秒 3200ms log"}},
      {"just below and at 9 s",
       {{0, false},
        {1000, true},
        {1100, true},
        {10099, true},
        {10100, true},
        {10200, false},
        {10300, false}},
       {"10099 feedback copy 长按 3 秒 8999ms 1/1", "10100 feedback copy 长按 9 秒 9000ms 2/2",
        "10300 action copy 长按 9 秒 9200ms refresh_storage"}},
      // Late polls confirm every stage reached, in order, in one poll.
      {"just below and at 15 s",
       {{0, false},
        {1000, true},
        {1100, true},
        {16099, true},
        {16100, true},
        {30000, true},
        {30100, false},
        {30200, false}},
       {"16099 feedback copy 长按 3 秒 14999ms 1/1", "16099 feedback copy 长按 9 秒 14999ms 2/2",
        "16100 feedback copy 长按 15 秒 15000ms 3/3",
        "30200 action copy 长按 15 秒 29100ms script:backup"}},
      // The stage on release follows the held time at the accepted release.
      {"release accepted just below 9 s",
       {{0, false}, {1000, true}, {1100, true}, {4100, true}, {9999, false}, {10099, false}},
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "10099 action copy 长按 3 秒 8999ms log"}},
      {"release accepted at 9 s, never confirmed",
       {{0, false}, {1000, true}, {1100, true}, {4100, true}, {10000, false}, {10100, false}},
       {"4100 feedback copy 长按 3 秒 3000ms 1/1",
        "10100 action copy 长按 9 秒 9000ms refresh_storage"}},
      {"release accepted just below 3 s",
       {{0, false}, {1000, true}, {1100, true}, {4000, false}, {4099, false}},
       {}},
      {"polls stopped for ten seconds",
       {{0, false}, {1000, true}, {1100, true}, {11100, true}, {11200, false}, {11300, false}},
       {"11100 feedback copy 长按 3 秒 10000ms 1/1", "11100 feedback copy 长按 9 秒 10000ms 2/2",
        "11300 action copy 长按 9 秒 10200ms refresh_storage"}},
      // Changes shorter than 100 ms are never accepted.
      {"bounce on press",
       {{0, false},
        {1000, true},
        {1050, false},
        {1120, true},
        {1200, false},
        {1299, false},
        {5000, false}},
       {}},
      {"press after bounce counts from its acceptance",
       {{0, false},
        {1000, true},
        {1050, false},
        {1060, true},
        {1159, true},
        {1160, true},
        {4159, true},
        {4160, true},
        {4200, false},
        {4300, false}},
       {"4160 feedback copy 长按 3 秒 3000ms 1/1", "4300 action copy 长按 3 秒 3140ms log"}},
      {"bounce on release keeps the press",
       {{0, false},
        {1000, true},
        {1100, true},
        {5000, false},
        {5050, true},
        {5100, true},
        {5200, true},
        {6000, false},
        {6099, false},
        {6100, false}},
       {"5200 feedback copy 长按 3 秒 4100ms 1/1", "6100 action copy 长按 3 秒 5000ms log"}},
  };
  for (const Case& c : cases) {
    // Each case starts at time 0 again, so the state must be cleared: a press time, a learned
    // polarity or a confirmed stage left from the case before would change its result. The port
    // needs no reset, because run sets the line before the first poll.
    runtime = {};
    EXPECT_THAT(run(c.readings), ::testing::ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(GPIOPollTest, LearnsPolarityFromTheFirstReading) {
  // Held down at the first reading: that level counts as released, so letting go is a press
  // lasting until the button goes down again.
  EXPECT_THAT(
      run({{0, true}, {1000, false}, {1100, false}, {4100, false}, {5000, true}, {5100, true}}),
      ElementsAre("4100 feedback copy 长按 3 秒 3000ms 1/1",
                  "5100 action copy 长按 3 秒 4000ms log"));
  // The first reading was taken with the button down, which reads low, so low was learned as the
  // released level.
  EXPECT_FALSE(copy().baselineHigh);
}

TEST_F(GPIOPollTest, APressLongerThanAnyHoldEndsWithoutAnActionAndItsLevelCountsAsReleased) {
  // Held while polling starts, then let go: that looks like a press. It is confirmed as any hold
  // is, and shown as pressed, until it has lasted beyond twice the longest stage (30 s).
  EXPECT_THAT(run({{0, true},
                   {1000, false},
                   {1100, false},
                   {4100, false},
                   {10100, false},
                   {16100, false},
                   {31100, false}}),
              ElementsAre("4100 feedback copy 长按 3 秒 3000ms 1/1",
                          "10100 feedback copy 长按 9 秒 9000ms 2/2",
                          "16100 feedback copy 长按 15 秒 15000ms 3/3"));
  // At 31100 the press has lasted 31100 - 1100 = 30000 ms, exactly the limit. It takes more than
  // the limit to end the press, so it is still shown here.
  EXPECT_TRUE(copy().pressed);
  // Kept to show that giving up on the press leaves the last event's text as it was.
  const std::string confirmed = runtime.lastEvent;

  // At 31200 the press has lasted 30100 ms and is given up. The polls after it, up to ten minutes
  // in, report nothing: the same level now counts as released, so the overlong press is reported
  // once.
  EXPECT_THAT(run({{31200, false}, {31300, false}, {600000, false}}),
              ElementsAre("31200 overlong copy 30100ms"));
  EXPECT_FALSE(copy().pressed);
  EXPECT_FALSE(copy().pressedAt.has_value());
  // The learned level has flipped from low to high. Without that, the next time the button goes
  // down would be taken for the release of the press accepted at 1100.
  EXPECT_TRUE(copy().baselineHigh) << "the released line reads high";
  EXPECT_EQ(runtime.lastEvent, confirmed);
  // No action was run for the overlong press, so none is recorded.
  EXPECT_EQ(copy().lastAction, "");

  // Hours later the first real press is a press of its own, not the end of a long one.
  EXPECT_THAT(
      run({{7200000, true}, {7200100, true}, {7203100, true}, {7204100, false}, {7204200, false}}),
      ElementsAre("7203100 feedback copy 长按 3 秒 3000ms 1/1",
                  "7204200 action copy 长按 3 秒 4100ms log"));
}

TEST_F(GPIOPollTest, ThirtySecondsStillEndInTimeAndLatePollsBeyondThemRaiseNothing) {
  struct Case {
    std::string name;
    std::vector<Reading> readings;
    std::vector<std::string> want;
    // The state's own view after the last poll. It can differ from the last reading's `pressed`,
    // since an overlong press changes which level counts as released: in the last case the line is
    // back up, yet the button ends as pressed. That change is first seen at 40000, in the poll
    // that gives up the old press, and accepted at 40100.
    bool pressedAfter;
  } cases[] = {
      // Exactly twice the longest stage still ends in time.
      {"released at 30 s",
       {{0, false}, {1000, true}, {1100, true}, {16100, true}, {31000, false}, {31100, false}},
       {"16100 feedback copy 长按 3 秒 15000ms 1/1", "16100 feedback copy 长按 9 秒 15000ms 2/2",
        "16100 feedback copy 长按 15 秒 15000ms 3/3",
        "31100 action copy 长按 15 秒 30000ms script:backup"},
       false},
      // Polls stopped while it was held: no stage is confirmed late.
      {"still held when polls resume",
       {{0, false}, {1000, true}, {1100, true}, {40000, true}, {40100, true}},
       {"40000 overlong copy 38900ms"},
       false},
      // Polls stopped and the line went back meanwhile: the level it held counts as released, so
      // the line as it is now is a new press.
      {"back when polls resume",
       {{0, false}, {1000, true}, {1100, true}, {4100, true}, {40000, false}, {40100, false}},
       {"4100 feedback copy 长按 3 秒 3000ms 1/1", "40000 overlong copy 38900ms"},
       true},
  };
  // The limit is compared with the time since acceptance: 31100 - 1100 = 30000 ms still runs the
  // 15 s action, while 40000 - 1100 = 38900 ms is past it. The overlong check thus comes before
  // the confirmation of stages, or the second case would raise three late feedback events.
  for (const Case& c : cases) {
    runtime = {};
    EXPECT_THAT(run(c.readings), ::testing::ElementsAreArray(c.want)) << c.name;
    EXPECT_EQ(copy().pressed, c.pressedAfter) << c.name;
  }
}

// Which stages were confirmed belongs to a single press. The first is held from 1100 to 4250, 3150
// ms; the second is accepted at 5100, so its own 3 s stage is due at 8100 although the first press
// had already confirmed that stage.
TEST_F(GPIOPollTest, ConfirmsEveryPressAfresh) {
  // Released during the 3 s confirmation's feedback; the next press is confirmed again.
  EXPECT_THAT(run({{0, false},
                   {1000, true},
                   {1100, true},
                   {4100, true},
                   {4150, false},
                   {4250, false},
                   {5000, true},
                   {5100, true},
                   {8100, true}}),
              ElementsAre("4100 feedback copy 长按 3 秒 3000ms 1/1",
                          "4250 action copy 长按 3 秒 3150ms log",
                          "8100 feedback copy 长按 3 秒 3000ms 1/1"));
  EXPECT_TRUE(copy().pressed);
  // Feedback leaves `lastAction` alone, so it still names the action of the first press while the
  // second is held.
  EXPECT_EQ(copy().lastAction, "log");
}

// Both buttons change in the same polls, and rear_reset is set first, so the order of the reports
// cannot come from the order in which they were pressed.
TEST_F(GPIOPollTest, ReportsButtonsInTableOrder) {
  // Polls without setting a line, unlike run, so that several buttons can be pressed beforehand.
  auto poll = [&](int64_t ms) {
    std::vector<std::string> seen;
    for (const GPIOEvent& event : pollGPIO(runtime, gpio, &port, at(ms)).events) {
      seen.push_back(describe(ms, event));
    }
    return seen;
  };
  (*gpio.Buttons)[2].Actions.Hold3S = "smart_check";
  // The released levels have to be learned before anything is pressed. Were this the first reading
  // with the buttons down, those levels would count as released.
  poll(0);
  port.setPressed("rear_reset", true);
  port.setPressed("copy", true);
  // The change is seen at 1000 and accepted at 1100, which is where both holds start. The release
  // follows the same pattern below: seen at 4500, accepted at 4600, 3500 ms held.
  poll(1000);
  poll(1100);
  EXPECT_THAT(poll(4100), ElementsAre("4100 feedback copy 长按 3 秒 3000ms 1/1",
                                      "4100 feedback rear_reset 长按 3 秒 3000ms 1/1"));
  port.setPressed("rear_reset", false);
  port.setPressed("copy", false);
  poll(4500);
  EXPECT_THAT(poll(4600), ElementsAre("4600 action copy 长按 3 秒 3500ms log",
                                      "4600 action rear_reset 长按 3 秒 3500ms smart_check"));
  // There is one text for the whole state, so with two events in one poll the later one, that of
  // rear_reset, remains. The 3500 ms are shown as 3.5 seconds.
  EXPECT_EQ(runtime.lastEvent, "后置重置按键 长按 3 秒（3.5 秒）→ 刷新仓位并检查 SMART");
  // A button that was not touched has an entry too once the ports have been read.
  EXPECT_FALSE(runtime.buttons->at("network").pressed);
}

TEST_F(GPIOPollTest, DescribesTheLastEvent) {
  run({{0, false}, {1000, true}, {1100, true}, {4100, true}});
  // While the button is held the text ends in a confirmation instead of an action, since the stage
  // may still change before the release.
  EXPECT_EQ(runtime.lastEvent, "复制按键 长按 3 秒（3.0 秒）→ 已确认");

  // A script action carries a copy of the script and shows its name.
  gpio.Buttons->front().Actions.Hold3S = "script:backup";
  GPIOPollResult released;
  port.setPressed("copy", false);
  // This poll merely sees the line change. The one at 5100 accepts it, and 5100 - 1100 gives the
  // 4.0 seconds in the text.
  ASSERT_THAT(pollGPIO(runtime, gpio, &port, at(5000)).error, IsOk());
  released = pollGPIO(runtime, gpio, &port, at(5100));
  // Fatal on a mismatch, because front() on an empty vector is undefined.
  ASSERT_EQ(released.events.size(), 1U);
  const GPIOEvent& action = released.events.front();
  EXPECT_EQ(action.Kind, GPIOEventKind::action);
  EXPECT_FALSE(action.Feedback.has_value());
  EXPECT_FALSE(IsFeedback(action));
  EXPECT_EQ(action.Name, "复制按键");
  ASSERT_TRUE(action.Script.has_value());
  EXPECT_EQ(action.Script->Name, "Backup");
  EXPECT_EQ(action.Script->Body, "echo hi");
  EXPECT_EQ(runtime.lastEvent, "复制按键 长按 3 秒（4.0 秒）→ 脚本：Backup");
  EXPECT_EQ(copy().lastAction, "script:backup");

  // A short press leaves both texts alone; a "none" action is still an event.
  run({{6000, true}, {6100, true}, {7000, false}, {7100, false}});
  EXPECT_EQ(runtime.lastEvent, "复制按键 长按 3 秒（4.0 秒）→ 脚本：Backup");
  EXPECT_EQ(copy().lastAction, "script:backup");
  gpio.Buttons->front().Actions.Hold3S = "none";
  EXPECT_THAT(run({{8000, true}, {8100, true}, {11100, true}, {11200, false}, {11300, false}}),
              ElementsAre("11100 feedback copy 长按 3 秒 3000ms 1/1",
                          "11300 action copy 长按 3 秒 3200ms none"));
  EXPECT_EQ(runtime.lastEvent, "复制按键 长按 3 秒（3.2 秒）→ 无动作");
  EXPECT_EQ(copy().lastAction, "none");
}

// One poll reads several ports in turn, and a failure can strike after some buttons were already
// handled. Their events must be returned along with the error, since their stages are marked as
// confirmed and would not be raised again.
TEST_F(GPIOPollTest, ReadFailureKeepsTheStateAndTheEventsBeforeIt) {
  run({{0, false}, {1000, true}, {1100, true}});
  // The copy button is read first: its confirmation comes back with the network port's error.
  port.failPort(0xA00, base::Error("input/output error"));
  GPIOPollResult failed = pollGPIO(runtime, gpio, &port, at(4100));
  EXPECT_THAT(failed.error, HasMessage("read GPIO port 0xA00: input/output error"));
  ASSERT_EQ(failed.events.size(), 1U);
  EXPECT_EQ(describe(4100, failed.events.front()), "4100 feedback copy 长按 3 秒 3000ms 1/1");
  EXPECT_FALSE(runtime.available);
  EXPECT_EQ(runtime.lastError, "read GPIO port 0xA00: input/output error");

  // A failure of the first port reads nothing; the press carries on once reads work again.
  port.failPort(0xA00, {});
  port.failPort(0xA04, base::Error("EOF"));
  failed = pollGPIO(runtime, gpio, &port, at(9000));
  EXPECT_THAT(failed.error, HasMessage("read GPIO port 0xA04: EOF"));
  EXPECT_THAT(failed.events, IsEmpty());
  port.failPort(0xA04, {});
  // The hold is still measured from 1100: 10100 - 1100 = 9000 ms. The 3 s feedback does not appear
  // a second time, which shows that the poll that failed at 4100 kept its progress.
  EXPECT_THAT(run({{10100, true}, {10200, false}, {10300, false}}),
              ElementsAre("10100 feedback copy 长按 9 秒 9000ms 2/2",
                          "10300 action copy 长按 9 秒 9200ms refresh_storage"));
  // A poll that reads its ports without failing makes the state available and clears the error
  // left by the failed ones.
  EXPECT_TRUE(runtime.available);
  EXPECT_EQ(runtime.lastError, "");
}

TEST_F(GPIOPollTest, InvalidDisabledOrUnreadableConfigurations) {
  run({{0, false}, {1000, true}, {1100, true}, {4100, true}});
  // A text that no poll produced, so that the checks below can tell whether a refused section
  // touches the recorded error.
  runtime.lastError = "gpio action queue is full";
  const std::string lastEvent = runtime.lastEvent;

  // An invalid section changes nothing.
  GPIOConfig invalid = gpio;
  invalid.Buttons->front().Actions.Hold9S = "Log";
  // Validation comes before any change of state. Its error is returned to the caller but not
  // recorded, and the press in progress survives.
  GPIOPollResult result = pollGPIO(runtime, invalid, &port, at(5000));
  EXPECT_THAT(result.error,
              HasMessage(R"(gpio button copy stage hold_9s has unsupported action "Log")"));
  EXPECT_TRUE(runtime.available);
  EXPECT_TRUE(copy().pressed);
  EXPECT_EQ(runtime.lastError, "gpio action queue is full");

  // Without a reader the live state goes and the error stays visible.
  result = pollGPIO(runtime, gpio, nullptr, at(5100));
  EXPECT_THAT(result.error, HasMessage("gpio /dev/port reader is unavailable"));
  EXPECT_FALSE(runtime.available);
  EXPECT_FALSE(runtime.buttons.has_value());
  EXPECT_EQ(runtime.lastError, "gpio /dev/port reader is unavailable");
  EXPECT_EQ(runtime.lastEvent, lastEvent);

  // Disabled: reset without an error, and no port is read.
  run({{6000, false}});
  // The port read first is made to fail, so that reading it would turn up as an error in the
  // disabled poll.
  port.failPort(0xA04, base::Error("input/output error"));
  gpio.Enabled = false;
  result = pollGPIO(runtime, gpio, &port, at(6100));
  EXPECT_THAT(result.error, IsOk());
  EXPECT_THAT(result.events, IsEmpty());
  EXPECT_FALSE(runtime.available);
  EXPECT_FALSE(runtime.buttons.has_value());
  EXPECT_EQ(runtime.lastError, "");
  EXPECT_EQ(runtime.lastEvent, lastEvent);
}

// A given error text replaces the earlier one in either mode. `keepError` matters when there is
// none: true leaves "earlier" in place, false clears it.
TEST(GPIORuntimeTest, ResetKeepsOrReplacesTheError) {
  struct Case {
    bool keepError;
    bool available;
    std::string err;
    std::string want;
  } cases[] = {
      {false, false, "", ""},
      {true, false, "", "earlier"},
      {true, false, "open /dev/port: permission denied", "open /dev/port: permission denied"},
      {false, true, "new", "new"},
  };
  for (const Case& c : cases) {
    // Availability starts as the opposite of the expected value, so the reset has to write it for
    // the check to hold.
    gpioRuntimeState runtime{.available = !c.available,
                             .buttons =
                                 std::map<std::string, gpioButtonRuntime, std::less<>>{
                                     {"copy", {.initialized = true, .lastAction = "log"}}},
                             .lastEvent = "event",
                             .lastError = "earlier"};
    resetGPIORuntime(runtime, c.keepError, c.available,
                     c.err.empty() ? base::Error() : base::Error(c.err));
    EXPECT_EQ(runtime.lastError, c.want) << c.err;
    EXPECT_EQ(runtime.available, c.available);
    EXPECT_FALSE(runtime.buttons.has_value());
    EXPECT_EQ(runtime.lastEvent, "event");
  }
}

// The buttons come from the configuration and the live values are looked up by identifier. The
// network button has no entry in the state and is still listed, as released and without a last
// action.
TEST(GPIOStatusTest, ReportsEveryButtonSortedWithItsLiveState) {
  const gpioInstant now = at(10'000);
  gpioRuntimeState runtime{.available = true,
                           .buttons =
                               std::map<std::string, gpioButtonRuntime, std::less<>>{
                                   {"copy",
                                    {.initialized = true,
                                     .pressed = true,
                                     .pressedAt = now - std::chrono::microseconds(3'210'900),
                                     .lastAction = "log"}},
                                   {"rear_reset", {.initialized = true, .lastAction = "none"}}},
                           .lastEvent = "复制按键 长按 3 秒（3.0 秒）→ 已确认"};
  GPIOConfig gpio = enabledConfig();
  EXPECT_EQ(base::json::marshal(gpioStatus(runtime, gpio, false, now)),
            R"({"available":true,"enabled":true,"buttons":[)"
            R"({"id":"copy","name":"复制按键","port":"0xA04","bit":6,"pressed":true,)"
            R"("held_ms":3210,"last_action":"log"},)"
            R"({"id":"network","name":"网络按键","port":"0xA00","bit":3,"pressed":false},)"
            R"({"id":"rear_reset","name":"后置重置按键","port":"0xA03","bit":6,"pressed":false,)"
            R"("last_action":"none"}],"last_event":"复制按键 长按 3 秒（3.0 秒）→ 已确认"})");

  // Enabled: availability is the last poll's. Disabled: whether polling would be possible.
  struct Case {
    // With the section disabled either flag is enough: the last row has no port but a state marked
    // available, and still reports true. With it enabled the port's existence does not count.
    bool enabled, polled, portExists, want;
  } cases[] = {
      {true, true, false, true},    {true, false, true, false}, {false, false, true, true},
      {false, false, false, false}, {false, true, false, true},
  };
  for (const Case& c : cases) {
    gpio.Enabled = c.enabled;
    EXPECT_EQ(gpioStatus({.available = c.polled}, gpio, c.portExists, now).Available, c.want)
        << c.enabled << c.polled << c.portExists;
  }
}

// Runs a Manager against a device file in a temporary directory. Members are destroyed in reverse
// order, so the clock and the directory, declared before the Manager, outlive it and the pointer
// it holds to the clock.
class GPIOPortDeviceTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  testing::FakeClock clock;
  Manager m;
  GPIOConfig gpio = enabledConfig();

  void SetUp() override {
    m.sys.Root = tmp.path().string();
    m.sys.clock = &clock;
  }

  // The poll time is taken from the fake clock, which the tests move on by hand. Two polls without
  // an advance between them happen at the same instant.
  GPIOPollResult poll(const gpioPortReader& port) {
    return m.PollGPIO(gpio, &port, clock.monotonic());
  }
};

// The first poll learns the levels, the second sees the press, and the third accepts it 100 ms
// later. After another 3100 ms the 3 s stage is confirmed, a little late.
TEST_F(GPIOPortDeviceTest, PollsTheLinesOfThePortDevice) {
  tree.portDevice();
  auto port = GPIOPortDevice::open(m.GPIOPortPath());
  ASSERT_THAT(port, IsOk());
  ASSERT_THAT(poll(*port).error, IsOk());
  tree.setButtonPressed(testing::Button::Network, true);
  ASSERT_THAT(poll(*port).error, IsOk());
  clock.advance(milliseconds(100));
  ASSERT_THAT(poll(*port).error, IsOk());
  clock.advance(milliseconds(3100));
  GPIOPollResult held = poll(*port);
  ASSERT_EQ(held.events.size(), 1U);
  EXPECT_EQ(held.events.front().ButtonID, "network");

  clock.advance(milliseconds(250));
  const GPIOStatus status = m.GPIOStatus(gpio);
  EXPECT_TRUE(status.Available);
  ASSERT_EQ(status.Buttons->size(), 3U);
  EXPECT_EQ((*status.Buttons)[1].ID, "network");
  EXPECT_TRUE((*status.Buttons)[1].Pressed);
  // 3100 ms at the last poll plus 250 ms since: the hold is measured when the status is asked for,
  // while the last event's text keeps the 3.1 seconds of its poll.
  EXPECT_EQ((*status.Buttons)[1].HeldMS, 3350);
  EXPECT_FALSE((*status.Buttons)[0].Pressed);
  EXPECT_EQ(status.LastEvent, "网络按键 长按 3 秒（3.1 秒）→ 已确认");

  // The state is dropped although the line is still down. The buttons stay in the status, so index
  // 1 remains valid.
  m.ResetGPIO(false, false);
  EXPECT_FALSE(m.GPIOStatus(gpio).Buttons->at(1).Pressed);
}

TEST_F(GPIOPortDeviceTest, ReportsAMissingOrShortDevice) {
  auto missing = GPIOPortDevice::open(m.GPIOPortPath());
  EXPECT_THAT(missing, HasMessage("open " + m.GPIOPortPath() + ": no such file or directory"));
  gpio.Enabled = false;
  // With the section disabled and no device file, neither source of availability holds.
  EXPECT_FALSE(m.GPIOStatus(gpio).Available);

  // Ends before the copy button's port, the first one read.
  tree.writeFile("/dev/port", std::string(0xA02, '\xff'));
  // While disabled, the file's existence is enough, as nothing is read. Opening it succeeds too;
  // the short length shows up with the first poll.
  EXPECT_TRUE(m.GPIOStatus(gpio).Available);
  gpio.Enabled = true;
  auto port = GPIOPortDevice::open(m.GPIOPortPath());
  ASSERT_THAT(port, IsOk());
  EXPECT_THAT(poll(*port).error, HasMessage("read GPIO port 0xA04: EOF"));
  const GPIOStatus status = m.GPIOStatus(gpio);
  // Now enabled, the same file counts as unavailable, because the failed poll decides.
  EXPECT_FALSE(status.Available);
  EXPECT_EQ(status.LastError, "read GPIO port 0xA04: EOF");
}

}  // namespace
}  // namespace zel::appliance
