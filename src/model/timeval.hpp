#pragma once
// model::Time: a point in time with nanoseconds and the UTC offset of the zone it is
// shown in. The default value is the zero time (0001-01-01 00:00:00 UTC), which marks
// "unset". Comparisons compare instants, whatever the offsets.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace model {

// Broken-down date and time as seen at `offset` seconds east of UTC.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
};

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroSec;  // seconds since the Unix epoch
  int32_t nsec = 0;        // 0..999999999
  int32_t offset = 0;      // seconds east of UTC used when the time is shown

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }

  // The current wall-clock time with full sub-second precision, in the local zone.
  static Time Now();
  // The instant sec/nsec shown in the local zone (offset from the zone rules at that instant).
  static Time Local(int64_t sec, int32_t nsec);
  // Now and Local remember each thread's last offset for its second. A program that changes
  // the zone while it runs (setenv TZ, then tzset) calls this afterwards; the daemon never does.
  static void ZoneChanged();
  // The same instant shown in UTC, or at a given offset.
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time At(int32_t off) const { return Time{sec, nsec, off}; }

  CivilTime Civil() const;
  // The instant that `c` names (c.offset says which zone); no range checks beyond arithmetic.
  static Time FromCivil(const CivilTime& c);

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// RFC 3339 with the zone ("Z" or +08:00) and up to nine fraction digits, trailing zeros
// dropped, no fraction when zero. Fails when the year lies outside 0..9999.
util::Result<std::string> FormatRFC3339(const Time& t);
// RFC 3339 with or without a fraction (1..9 digits), with "Z"/"z" or a ±hh:mm offset.
util::Result<Time> ParseRFC3339(std::string_view text);

}  // namespace model
