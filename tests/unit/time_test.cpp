/*
 * Checks a time value made of an instant and a zone offset, and the system clock that sleeps until
 * a period ends or a stop is asked for. Tables of texts and instants drive formatting and parsing
 * in both directions, and the rejected texts are checked down to the exact error message. Other
 * tests cover the calendar fields, conversion to and from std::chrono and its limits, and the
 * local zone. The zone tests change the TZ variable of the whole process, so their fixture saves
 * it first and puts it back after each test.
 */
#include "internal/base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/clock.h"

namespace zel::base {
namespace {

// 20802 days of 86400 s after 1970 began, plus 18614 s for 05:10:14.
constexpr int64_t k20261215T051014 = 1797311414;

// One text serves as both the expected output and the parser's input, so it must be in the exact
// form the formatter writes, without trailing zeros in the fraction.
struct FormatCase {
  Time time;
  std::string text;
};

TEST(TimeTest, FormatsLikeRFC3339NanoAndParsesBack) {
  const FormatCase cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(k20261215T051014, 500'000'000), "2026-12-15T05:10:14.5Z"},
      {Time::fromUnix(k20261215T051014, 123'456'789), "2026-12-15T05:10:14.123456789Z"},
      {Time::fromUnix(k20261215T051014, 100), "2026-12-15T05:10:14.0000001Z"},
      {Time::fromUnix(k20261215T051014, 0, 7200), "2026-12-15T07:10:14+02:00"},
      // Local date on the previous day.
      {Time::fromUnix(k20261215T051014, 0, -(9 * 3600 + 30 * 60)), "2026-12-14T19:40:14-09:30"},
      {Time::fromUnix(1709251199), "2024-02-29T23:59:59Z"},
      {Time::fromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      // Negative nanoseconds borrow from the seconds.
      {Time::fromUnix(0, -1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.time.formatRFC3339Nano(), c.text);
    Result<Time> parsed = Time::parseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Equality takes in the offset as well as the instant, so a row with +02:00 must come back
    // with +02:00.
    EXPECT_EQ(*parsed, c.time);
  }
}

TEST(TimeTest, ZeroTime) {
  EXPECT_TRUE(Time().isZero());
  Result<Time> parsed = Time::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->isZero());
  // The zero time is the start of year 1, not the Unix epoch, so a real time of 0 seconds is not
  // mistaken for one never set.
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  // A single nanosecond later already counts as a set time.
  EXPECT_FALSE(Time::parseRFC3339("0001-01-01T00:00:00.000000001Z")->isZero());
  // The zero time stays the "never set" text whatever zone is asked for.
  EXPECT_EQ(Time().toLocal().formatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // The zero time maps to the lowest value the system clock can hold, not to a converted date.
  EXPECT_EQ(Time().toSystemClock(), std::chrono::system_clock::time_point::min());
}

TEST(TimeTest, ParseNormalisesFractionAndKeepsOffset) {
  Result<Time> withZeros = Time::parseRFC3339("2026-12-15T05:10:14.000Z");
  ASSERT_TRUE(withZeros.has_value());
  EXPECT_EQ(withZeros->formatRFC3339Nano(), "2026-12-15T05:10:14Z");

  Result<Time> shifted = Time::parseRFC3339("2026-12-15T07:10:14.25+02:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->offsetSeconds(), 7200);
  // The offset is taken off to get the instant: 07:10:14 less 7200 s is 05:10:14 UTC. The fraction
  // .25 becomes 250'000'000 ns.
  EXPECT_EQ(shifted->unixSeconds(), k20261215T051014);
  EXPECT_EQ(shifted->nanosecond(), 250'000'000);
  EXPECT_EQ(shifted->toUTC(), Time::fromUnix(k20261215T051014, 250'000'000));
  EXPECT_NE(*shifted, shifted->toUTC());  // same instant, different offset
}

// Each row pairs a text with its reason. A text of the wrong shape gets one general reason; a
// well-formed text with a bad value names the field at fault.
TEST(TimeTest, ParseRejectsMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not an RFC 3339 timestamp"},
      {"2026-12-15", "not an RFC 3339 timestamp"},
      {"2026-12-15 05:10:14Z", "not an RFC 3339 timestamp"},
      {"2026-12-15t05:10:14Z", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14z", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14.Z", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14+2:00", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14+0200", "not an RFC 3339 timestamp"},
      {"+026-12-15T05:10:14Z", "not an RFC 3339 timestamp"},
      {"2026-12-15T05:10:14.1234567891Z", "more than 9 fractional-second digits"},
      {"2026-12-15T05:10:14Zjunk", "extra text after the time zone"},
      {"2026-12-15T05:10:14+02:00 ", "extra text after the time zone"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-12-00T00:00:00Z", "day out of range"},
      {"2026-12-15T24:00:00Z", "hour out of range"},
      {"2026-12-15T05:60:00Z", "minute out of range"},
      {"2026-12-15T05:10:60Z", "second out of range"},
      {"2026-12-15T05:10:14+24:00", "time zone offset out of range"},
      {"2026-12-15T05:10:14-01:60", "time zone offset out of range"},
  };
  for (const auto& [text, reason] : cases) {
    Result<Time> parsed = Time::parseRFC3339(text);
    // Must stop here on success, because the next line reads the error, which a parsed time does
    // not have.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), fmt::format("parsing time \"{}\": {}", text, reason));
  }
  EXPECT_TRUE(Time::parseRFC3339("2024-02-29T00:00:00Z").has_value());  // leap year
  // 2100 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400 and has one.
  EXPECT_FALSE(Time::parseRFC3339("2100-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(Time::parseRFC3339("2000-02-29T00:00:00Z").has_value());
}

TEST(TimeTest, CivilFieldsFollowTheOffset) {
  const Time utc = Time::fromUnix(k20261215T051014, 42);
  EXPECT_EQ(utc.civil(), (CivilTime{2026, 12, 15, 5, 10, 14, 42}));
  // Six hours back from 05:10:14 crosses midnight, giving 23:10:14 on the 14th. The nanoseconds
  // are untouched.
  EXPECT_EQ(Time::fromUnix(k20261215T051014, 42, -6 * 3600).civil(),
            (CivilTime{2026, 12, 14, 23, 10, 14, 42}));
  // 946684800 is the start of 2000 in UTC, so one second less rolls every field back to the end of
  // 1999.
  EXPECT_EQ(Time::fromUnix(946684800 - 1, 0, 0).civil(), (CivilTime{1999, 12, 31, 23, 59, 59, 0}));
  EXPECT_EQ(Time().civil(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));
}

TEST(TimeTest, SystemClockRoundTrip) {
  using namespace std::chrono;
  // The middle value lies 365 days before the epoch with 1 ns added, so negative seconds with a
  // positive fraction must survive the trip both ways.
  for (const Time t : {Time::fromUnix(k20261215T051014, 123'456'789),
                       Time::fromUnix(int64_t{-86'400} * 365, 1), Time::fromUnix(0)}) {
    SCOPED_TRACE(t.formatRFC3339Nano());
    EXPECT_EQ(Time::fromSystemClock(t.toSystemClock()), t);
  }
  const system_clock::time_point point =
      system_clock::time_point(seconds(k20261215T051014)) + nanoseconds(5);
  EXPECT_EQ(Time::fromSystemClock(point, 3600).formatRFC3339Nano(),
            "2026-12-15T06:10:14.000000005+01:00");
  // 2^40 s is about 34,800 years after 1970. The result is held at the clock's highest value
  // instead of wrapping round.
  EXPECT_EQ(Time::fromUnix(int64_t{1} << 40).toSystemClock(), system_clock::time_point::max());
}

// Points the process at a fixed zone for one test and restores it afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      // Copied into a string, since the pointer from getenv may not outlast the setenv call in
      // useZone.
      saved_ = tz;
    }
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was unset goes back to unset, which is not the same as set to an empty
      // text.
      unsetenv("TZ");
    }
    // The C library keeps its own parsed copy of the zone, so it must read TZ again after the
    // change.
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, LocalOffsetComesFromTheSystemZone) {
  // POSIX zone texts count westward, so the minus sign means east of UTC: "IST-5:30" gives +05:30.
  useZone("IST-5:30");
  EXPECT_EQ(Time::fromUnix(0).toLocal().formatRFC3339Nano(), "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(Time::now().offsetSeconds(), 5 * 3600 + 30 * 60);
  // A zone with summer time: the offset belongs to the instant, not to today.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // December falls outside summer time, so the offset is one hour; the July time below gets two.
  EXPECT_EQ(Time::fromUnix(k20261215T051014).toLocal().formatRFC3339Nano(),
            "2026-12-15T06:10:14+01:00");
  EXPECT_EQ(Time::parseRFC3339("2026-07-01T12:00:00Z")->toLocal().formatRFC3339Nano(),
            "2026-07-01T14:00:00+02:00");
}

TEST(TimeTest, NowIsCurrentInBothForms) {
  // Readings taken on either side bound both values, so the test needs no tolerance.
  const auto before = std::chrono::system_clock::now();
  const Time utc = Time::nowUTC();
  const Time local = Time::now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(utc.offsetSeconds(), 0);
  for (const Time t : {utc, local.toUTC()}) {
    EXPECT_GE(t.toSystemClock(), before);
    EXPECT_LE(t.toSystemClock(), after);
  }
}

// A failure here shows as a hang: each sleep below that must end early is an hour long.
TEST(TimeTest, SystemClockSleepsUntilThePeriodOrTheStop) {
  const Clock& clock = systemClock();
  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the sleep began, so it must return false at once and not wait
  // for the hour.
  EXPECT_FALSE(clock.sleepFor(stopped.get_token(), std::chrono::hours(1)));

  // The same thread again, with a stop that has not come: a stop seen before must not linger.
  const Clock::Instant start = clock.monotonic();
  EXPECT_TRUE(clock.sleepFor(std::stop_source().get_token(), std::chrono::milliseconds(20)));
  // Returning true means the period ran out, so at least the full 20 ms must have passed on the
  // monotonic clock.
  EXPECT_GE(clock.monotonic() - start, std::chrono::milliseconds(20));

  std::jthread sleeper([&](const std::stop_token& stop) {
    // The token belongs to the jthread itself, so the request_stop below reaches this sleep. False
    // is expected whether the stop comes before the sleep or during it.
    EXPECT_FALSE(clock.sleepFor(stop, std::chrono::hours(1)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most often asleep by then
  // The jthread's destructor then joins, so the test cannot end before the sleeper has made its
  // check.
  sleeper.request_stop();
}

}  // namespace
}  // namespace zel::base
