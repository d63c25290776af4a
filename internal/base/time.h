// Wall-clock timestamps with nanosecond precision and a fixed zone offset, written and read as
// RFC 3339 text. The default value is the zero time (0001-01-01T00:00:00Z), the "never set"
// marker that state files and status documents carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zel::base {

// A calendar breakdown in some zone (proleptic Gregorian calendar).
struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;  // 0..999999999

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  // The zero time.
  Time() noexcept = default;

  // Now, with the system zone's offset for this instant.
  [[nodiscard]] static Time now();
  // Now, in UTC.
  [[nodiscard]] static Time nowUTC();
  // The instant `seconds` + `nanos` after 1970-01-01T00:00:00Z, shown at `offsetSeconds` east of
  // UTC. `nanos` may be any value; it is carried into the seconds.
  [[nodiscard]] static Time fromUnix(int64_t seconds, int64_t nanos = 0, int offsetSeconds = 0);
  [[nodiscard]] static Time fromSystemClock(std::chrono::system_clock::time_point point,
                                            int offsetSeconds = 0);

  // RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or
  // "+hh:mm"/"-hh:mm". "0001-01-01T00:00:00Z" gives the zero time.
  [[nodiscard]] static Result<Time> parseRFC3339(std::string_view text);

  // Go's time.RFC3339Nano layout: fraction without trailing zeros (none when zero), "Z" for a
  // zero offset. Meant for years 0 to 9999.
  [[nodiscard]] std::string formatRFC3339Nano() const;

  // The same instant in UTC.
  [[nodiscard]] Time toUTC() const noexcept;
  // The same instant with the system zone's offset for it. The zero time stays as it is.
  [[nodiscard]] Time toLocal() const;
  // Instants outside system_clock's range (roughly years 1678 to 2262; the zero time among
  // them) are clamped to its minimum or maximum.
  [[nodiscard]] std::chrono::system_clock::time_point toSystemClock() const noexcept;
  // The calendar fields in this time's own offset.
  [[nodiscard]] CivilTime civil() const noexcept;

  [[nodiscard]] bool isZero() const noexcept { return seconds_ == 0 && nanos_ == 0; }
  [[nodiscard]] int64_t unixSeconds() const noexcept;
  [[nodiscard]] int nanosecond() const noexcept { return nanos_; }
  [[nodiscard]] int offsetSeconds() const noexcept { return offset_; }

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  Time(int64_t seconds, int nanos, int offset) noexcept
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}

  // Seconds since 0001-01-01T00:00:00Z, so that the zero value is the zero time.
  int64_t seconds_ = 0;
  int nanos_ = 0;
  int offset_ = 0;
};

}  // namespace zel::base
