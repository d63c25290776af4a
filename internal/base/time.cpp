/*
 * Holds a time as seconds since 0001-01-01T00:00:00Z plus 0 to 999999999 nanoseconds, with a zone
 * offset that shifts only how it is shown. Parsing goes from text through a CivilTime and a day
 * count to that second count, and formatting takes the reverse path through civil(). Conversions
 * to and from Unix time and the system clock move the starting point by kUnixEpochSeconds. The day
 * arithmetic rounds down, so dates before either epoch need no separate branch.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/base/quote.h"

namespace zel::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;
constexpr int64_t kUnixEpochSeconds = kUnixEpochDays * kSecondsPerDay;

// Rounds toward negative infinity, where plain division rounds toward zero. For a positive b, a
// minus the result times b is then in 0..b-1: -1 over 86400 gives -1, leaving second 86399 of the
// day before.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
  // Years are counted from 1 March so that a leap day comes last; January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  // March is month 0 here and February month 11. (153 * m + 2) / 5 is the number of days before
  // month m: April, m = 1, gives 31.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + dayOfEra - 719468;
}

// Inverse of daysFromCivil; sets only the year, month and day. Day 0 becomes day 135080 of era 4,
// year 369 of that era, day 306 of the March-based year and shifted month 10, which is 1970-01-01.
constexpr void civilFromDays(int64_t days, CivilTime& out) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day,
  // 146096: it gives 145999 / 365 = 399 instead of 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  out.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  out.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  out.year = static_cast<int>(yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0));
}

constexpr bool isLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1..12, because it indexes the table.
constexpr int daysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, size_t pos, size_t width, int& out) {
  // Text that ends too early fails here, before a character is read. On failure `out` may hold a
  // partial number.
  if (pos + width > text.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

Error parseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parsing time {}: {}", quote(text), reason));
}

}  // namespace

Time Time::nowUTC() {
  return fromSystemClock(std::chrono::system_clock::now());
}

Time Time::now() {
  return nowUTC().toLocal();
}

Time Time::fromUnix(int64_t seconds, int64_t nanos, int offsetSeconds) {
  // The seconds must be adjusted first, since the next line changes `nanos`. With -1 nanosecond,
  // one second is borrowed and 999999999 nanoseconds remain.
  seconds += floorDiv(nanos, kNanosPerSecond);
  nanos -= floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  return Time(seconds + kUnixEpochSeconds, static_cast<int>(nanos), offsetSeconds);
}

Time Time::fromSystemClock(std::chrono::system_clock::time_point point, int offsetSeconds) {
  const auto sinceEpoch = point.time_since_epoch();
  // Rounding down keeps the remainder non-negative before 1970: 1.5 seconds before the epoch
  // becomes -2 seconds and 500000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  return fromUnix(seconds.count(), nanos.count(), offsetSeconds);
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  CivilTime c;
  // Checks the shape only; ranges follow once the whole text has been read. Each separator's
  // position is compared with the size before it is read, and success means at least 19
  // characters.
  const bool layoutOK = readDigits(text, 0, 4, c.year) && text.size() > 4 && text[4] == '-' &&
                        readDigits(text, 5, 2, c.month) && text.size() > 7 && text[7] == '-' &&
                        readDigits(text, 8, 2, c.day) && text.size() > 10 && text[10] == 'T' &&
                        readDigits(text, 11, 2, c.hour) && text.size() > 13 && text[13] == ':' &&
                        readDigits(text, 14, 2, c.minute) && text.size() > 16 && text[16] == ':' &&
                        readDigits(text, 17, 2, c.second);
  if (!layoutOK) {
    return fail(parseError(text, "not an RFC 3339 timestamp"));
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // A tenth digit is refused, not rounded away.
      if (digits == 9) {
        return fail(parseError(text, "more than 9 fractional-second digits"));
      }
      c.nanos = c.nanos * 10 + (text[pos] - '0');
    }
    if (digits == 0) {
      return fail(parseError(text, "not an RFC 3339 timestamp"));
    }
    // Scales the fraction to nanoseconds: ".5" is multiplied by ten eight times and gives
    // 500000000.
    for (; digits < 9; ++digits) {
      c.nanos *= 10;
    }
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int hours = 0;
    int minutes = 0;
    if (!readDigits(text, pos + 1, 2, hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, minutes)) {
      return fail(parseError(text, "not an RFC 3339 timestamp"));
    }
    if (hours > 23 || minutes > 59) {
      return fail(parseError(text, "time zone offset out of range"));
    }
    // The sign covers hours and minutes alike: "-05:30" gives -19800.
    offset = (text[pos] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    pos += 6;
  } else {
    return fail(parseError(text, "not an RFC 3339 timestamp"));
  }
  if (pos != text.size()) {
    return fail(parseError(text, "extra text after the time zone"));
  }
  // Must come before the day check, which looks the month up in a table.
  if (c.month < 1 || c.month > 12) {
    return fail(parseError(text, "month out of range"));
  }
  if (c.day < 1 || c.day > daysInMonth(c.year, c.month)) {
    return fail(parseError(text, "day out of range"));
  }
  if (c.hour > 23) {
    return fail(parseError(text, "hour out of range"));
  }
  if (c.minute > 59) {
    return fail(parseError(text, "minute out of range"));
  }
  // A leap second written as 60 is refused too.
  if (c.second > 59) {
    return fail(parseError(text, "second out of range"));
  }
  const int64_t localSeconds =
      (daysFromCivil(c.year, c.month, c.day) + kUnixEpochDays) * kSecondsPerDay +
      int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  // Taking the offset away turns local time into UTC: 0001-01-01T02:00:00+02:00 gives second 0
  // with offset 7200.
  return Time(localSeconds - offset, static_cast<int>(c.nanos), offset);
}

std::string Time::formatRFC3339Nano() const {
  const CivilTime c = civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 500000 becomes "000500000", then "0005" once
    // the trailing zeros are cut.
    std::string fraction = fmt::format("{:09}", c.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // Works on the magnitude so that the sign is written once: -19800 is 330 minutes, written
    // "-05:30".
    const int minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Time Time::toUTC() const noexcept {
  return Time(seconds_, nanos_, 0);
}

Time Time::toLocal() const {
  // Equality also compares offsets, so a zone offset would make an unset time differ from Time().
  if (isZero()) {
    return *this;
  }
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return toUTC();
  }
  return Time(seconds_, nanos_, static_cast<int>(local.tm_gmtoff));
}

std::chrono::system_clock::time_point Time::toSystemClock() const noexcept {
  using Clock = std::chrono::system_clock;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Keep one second of margin so that adding the nanoseconds cannot overflow.
  const int64_t limit = duration_cast<seconds>(Clock::duration::max()).count() - 1;
  const int64_t unix = unixSeconds();
  if (unix > limit) {
    return Clock::time_point::max();
  }
  // The zero time, at -62135596800, ends up here when the clock counts nanoseconds in 64 bits.
  if (unix < -limit) {
    return Clock::time_point::min();
  }
  return Clock::time_point(duration_cast<Clock::duration>(seconds(unix)) +
                           duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos_)));
}

CivilTime Time::civil() const noexcept {
  // The sum can be negative: the zero time at offset -3600 falls on day -1, second 82800, which is
  // 0000-12-31 at 23:00.
  const int64_t local = seconds_ + offset_;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  CivilTime c;
  civilFromDays(days - kUnixEpochDays, c);
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay / 60 % 60);
  c.second = static_cast<int>(secondOfDay % 60);
  c.nanos = nanos_;
  return c;
}

int64_t Time::unixSeconds() const noexcept {
  return seconds_ - kUnixEpochSeconds;
}

}  // namespace zel::base
