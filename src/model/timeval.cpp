/*
 * Converts a Time (seconds since 1970 UTC, nanoseconds, zone offset in seconds) to calendar fields
 * and back, and reads and writes RFC 3339 text. Local and Now attach the local zone's offset,
 * cached per thread for one second and dropped when ZoneChanged bumps a shared generation counter.
 * Civil applies the offset and splits days with civilFromDays; FromCivil goes the other way
 * through daysFromCivil. FormatRFC3339 builds on Civil and ParseRFC3339 on FromCivil, all on a
 * proleptic Gregorian calendar with floor arithmetic so that times before 1970 come out right.
 */
#include "model/timeval.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace model {

namespace {

constexpr int64_t kSecPerDay = 86400;
constexpr int32_t kNsecPerSec = 1000000000;

// Floor division and modulo; the calendar arithmetic needs them for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so step down one when a remainder exists and the signs
  // differ. For example, floorDiv(-1, 86400) gives -1, the day before 1970, and floorMod gives
  // 86399, which is 23:59:59.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years start in March, so January and February belong to the previous year and a leap day falls
  // last. Tracing 2000-03-01: era 5, yoe 0, doy 0, doe 0, result 730485 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // 0..399
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // 0..146096
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // This is the inverse of daysFromCivil. Tracing z = 0: era 4, doe 135080, yoe 369, doy 306, mp
  // 10, giving d 1, m 1 and y 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                     // 0..11
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Only daysIn uses this, for validating parsed dates.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Writes exactly `width` digits, zero-padded on the left, and drops any higher digits. (7, 2)
// gives "07". Callers pass non-negative values.
void putDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Reads exactly `n` decimal digits at text[pos]; advances pos.
bool readDigits(std::string_view text, size_t& pos, size_t n, int64_t& v) {
  if (pos + n > text.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The text is cut to 64 bytes, and "..." marks the cut.
util::Error parseError(std::string_view text, const char* what) {
  std::string msg = "parsing time \"";
  // A bad time may come from a peer; keep the message short.
  msg.append(text.substr(0, 64));
  if (text.size() > 64) msg.append("...");
  msg.append("\" as RFC 3339: ").append(what);
  return util::Error(std::move(msg));
}

// Bumped by ZoneChanged; a thread's cached offset is good only for the generation it saw.
std::atomic<uint64_t> zoneGeneration{0};

}  // namespace

// Relaxed order is enough because readers only compare the counter; a thread that sees the new
// value will reconvert on its next call.
void Time::ZoneChanged() { zoneGeneration.fetch_add(1, std::memory_order_relaxed); }

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Local(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::Local(int64_t sec, int32_t nsec) {
  // The zone's offset for the last second asked on this thread: the C library's conversion
  // takes a process-wide lock, which every insert would otherwise contend for. An offset
  // changes only between two seconds, so the cached one is exact.
  struct Cached {
    int64_t sec = INT64_MIN;
    uint64_t generation = 0;
    int32_t offset = 0;
  };
  thread_local Cached cached;
  const uint64_t generation = zoneGeneration.load(std::memory_order_relaxed);
  // Convert again on a new second or after a zone change. Otherwise reuse this thread's offset.
  if (cached.sec != sec || cached.generation != generation) {
    const time_t t = static_cast<time_t>(sec);
    tm parts{};
    int32_t offset = 0;
    // Years the C library cannot represent are shown in UTC.
    if (localtime_r(&t, &parts) != nullptr) offset = static_cast<int32_t>(parts.tm_gmtoff);
    cached = {sec, generation, offset};
  }
  return Time{sec, nsec, cached.offset};
}

CivilTime Time::Civil() const {
  // Example: sec 0 with offset +28800 gives local 28800, so day 0 and rest 28800, which reads as
  // 1970-01-01 08:00:00.
  const int64_t local = sec + offset;
  const int64_t days = floorDiv(local, kSecPerDay);
  const int64_t rest = floorMod(local, kSecPerDay);
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nsec = nsec;
  c.offset = offset;
  return c;
}

Time Time::FromCivil(const CivilTime& c) {
  // Out-of-range months and nanoseconds carry into the next larger unit.
  const int64_t months = static_cast<int64_t>(c.month) - 1;
  const int64_t year = c.year + floorDiv(months, 12);
  const int month = static_cast<int>(floorMod(months, 12)) + 1;
  int64_t s = daysFromCivil(year, month, 1) * kSecPerDay +
              (static_cast<int64_t>(c.day) - 1) * kSecPerDay + static_cast<int64_t>(c.hour) * 3600 +
              static_cast<int64_t>(c.minute) * 60 + c.second - c.offset;
  s += floorDiv(c.nsec, kNsecPerSec);
  const auto ns = static_cast<int32_t>(floorMod(c.nsec, kNsecPerSec));
  return Time{s, ns, c.offset};
}

util::Result<std::string> FormatRFC3339(const Time& t) {
  // The zone is written as hours and minutes only, so show the instant at the offset cut to
  // whole minutes; otherwise a zone with an offset in seconds would name a different instant.
  const int32_t offset = t.offset - t.offset % 60;
  // Below a day in size, the hour part of the offset always fits two digits.
  if (offset <= -86400 || offset >= 86400) return util::Error("time zone offset out of range");
  const CivilTime c = t.At(offset).Civil();
  if (c.year < 0 || c.year > 9999) return util::Error("year outside of range [0,9999]");

  std::string out;
  out.reserve(35);
  putDigits(out, c.year, 4);
  out.push_back('-');
  putDigits(out, c.month, 2);
  out.push_back('-');
  putDigits(out, c.day, 2);
  out.push_back('T');
  putDigits(out, c.hour, 2);
  out.push_back(':');
  putDigits(out, c.minute, 2);
  out.push_back(':');
  putDigits(out, c.second, 2);
  // Trailing zeros are dropped, so nsec 120000000 gives frac 12, digits 2 and ".12". Zero
  // nanoseconds writes no fraction at all.
  if (c.nsec != 0) {
    int digits = 9;
    int32_t frac = c.nsec;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    putDigits(out, frac, digits);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const int32_t abs = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    putDigits(out, abs / 3600, 2);
    out.push_back(':');
    putDigits(out, abs / 60 % 60, 2);
  }
  return out;
}

util::Result<Time> ParseRFC3339(std::string_view text) {
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Every field has a fixed width, so a year always needs exactly four digits, and "2024-1-05"
  // fails as a bad date.
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') || !readDigits(text, pos, 2, day))
    return parseError(text, "bad date");
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't'))
    return parseError(text, "missing T");
  ++pos;
  if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second))
    return parseError(text, "bad time of day");

  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth fraction digit is rejected, not rounded.
      if (++digits > 9) return parseError(text, "more than nine fraction digits");
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return parseError(text, "empty fraction");
    // Short fractions are scaled up to nanoseconds, so ".5" gives 500000000.
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }

  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om))
      return parseError(text, "bad zone offset");
    if (oh > 23 || om > 59) return parseError(text, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return parseError(text, "missing zone");
  }
  if (pos != text.size()) return parseError(text, "extra text after the time");

  // Range checks run only after the whole syntax has been read. daysIn counts leap years, so
  // 2023-02-29 fails while 2024-02-29 passes. Second 60 is rejected.
  if (month < 1 || month > 12) return parseError(text, "month out of range");
  if (day < 1 || day > daysIn(year, static_cast<int>(month)))
    return parseError(text, "day out of range");
  if (hour > 23) return parseError(text, "hour out of range");
  if (minute > 59) return parseError(text, "minute out of range");
  if (second > 59) return parseError(text, "second out of range");

  CivilTime c;
  c.year = year;
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(hour);
  c.minute = static_cast<int>(minute);
  c.second = static_cast<int>(second);
  c.nsec = static_cast<int32_t>(nsec);
  c.offset = static_cast<int32_t>(offset);
  // FromCivil subtracts the offset. "2024-01-01T08:00:00+08:00" becomes the instant of midnight
  // UTC and keeps offset 28800.
  return Time::FromCivil(c);
}

}  // namespace model
