/*
 * Writes and reads the time text kept in SQLite columns. FormatSqliteTime writes "YYYY-MM-DD
 * HH:MM:SS[.frac]+hh:mm" into a caller's buffer, and SqliteTimeText wraps it in a string.
 * ParseSqliteTime first tries the zoned printed form and then the plain date form. Both parsers go
 * through the shared Scanner readers, which check calendar and clock ranges, and then apply the
 * numeric offset to the civil fields. IsSqliteTimeDecl picks which declared column types get this
 * parsing.
 */
#include "stor/sqlitetime.hpp"

#include <cstdio>
#include <cstdlib>

namespace stor {

namespace {

// Writes `n` as exactly `width` digits.
char* digits(char* p, int64_t n, int width) {
  // Fills from the right, so digits(p, 7, 2) writes "07"; a number with more digits than width
  // keeps only its low digits.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// A cursor over the text being read; every reader consumes only on success.
struct Scanner {
  std::string_view s;

  bool done() const { return s.empty(); }
  bool eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Exactly `width` digits, or 1..width when `exact` is false.
  bool digits(int width, bool exact, int64_t& out) {
    // With width 2 and exact false, "9:05" reads 9. With exact true the same text fails and
    // nothing is consumed.
    size_t n = 0;
    while (n < s.size() && n < static_cast<size_t>(width) && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || (exact && n != static_cast<size_t>(width))) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return true;
  }
  // One or more digits after the point; digits beyond nanoseconds are dropped.
  bool fraction(int32_t& nsec) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    int64_t v = 0;
    // Scaled to nine digits: ".5" gives 500000000, and a tenth digit or more is consumed but
    // ignored.
    for (size_t i = 0; i < 9; ++i) v = v * 10 + (i < n ? s[i] - '0' : 0);
    nsec = static_cast<int32_t>(v);
    s.remove_prefix(n);
    return true;
  }
};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool readDate(Scanner& sc, model::CivilTime& c) {
  int64_t y, m, d;
  if (!sc.digits(4, true, y) || !sc.eat('-') || !sc.digits(2, true, m) || !sc.eat('-') ||
      !sc.digits(2, true, d))
    return false;
  // The month range is checked first, so daysIn never indexes outside its table. For example,
  // 1900-02-29 fails and 2000-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, static_cast<int>(m))) return false;
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  return true;
}

bool readHourMinute(Scanner& sc, model::CivilTime& c) {
  int64_t h, mi;
  // The hour may be one or two digits, as in "9:05"; the minute must be exactly two.
  if (!sc.digits(2, false, h) || !sc.eat(':') || !sc.digits(2, true, mi)) return false;
  if (h > 23 || mi > 59) return false;
  c.hour = static_cast<int>(h);
  c.minute = static_cast<int>(mi);
  return true;
}

// ":ss" and an optional ".frac".
bool readSeconds(Scanner& sc, model::CivilTime& c) {
  int64_t sec;
  if (!sc.eat(':') || !sc.digits(2, true, sec) || sec > 59) return false;
  c.second = static_cast<int>(sec);
  // A period must be followed by at least one digit; a trailing "." fails the whole text.
  if (sc.eat('.') && !sc.fraction(c.nsec)) return false;
  return true;
}

// "+hh:mm" (withColon) or "+hhmm".
bool readOffset(Scanner& sc, bool withColon, int32_t& offset) {
  int sign;
  if (sc.eat('+')) {
    sign = 1;
  } else if (sc.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int64_t h, m;
  if (!sc.digits(2, true, h) || (withColon && !sc.eat(':')) || !sc.digits(2, true, m)) return false;
  // Hours up to 24 pass. "-0730" gives -(7*3600 + 30*60) = -27000 seconds.
  if (h > 24 || m > 59) return false;
  offset = static_cast<int32_t>(sign * (h * 3600 + m * 60));
  return true;
}

// "2006-01-02 15:04:05[.frac] -0700 MST", the printed form of a time with its zone.
std::optional<model::Time> parseZoned(std::string_view text) {
  // Everything from the first "m=" on is cut, then trailing blanks, before the form is matched.
  if (auto pos = text.find("m="); pos != std::string_view::npos) text = text.substr(0, pos);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Scanner sc{text};
  model::CivilTime c;
  if (!readDate(sc, c) || !sc.eat(' ') || !readHourMinute(sc, c) || !readSeconds(sc, c) ||
      !sc.eat(' ') || !readOffset(sc, false, c.offset) || !sc.eat(' '))
    return std::nullopt;
  // The abbreviation only names the zone; the numeric offset already fixed the instant.
  if (sc.done()) return std::nullopt;
  for (char ch : sc.s) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '-';
    if (!ok) return std::nullopt;
  }
  return model::Time::FromCivil(c).At(c.offset);
}

// The date with an optional time of day, an optional fraction and an optional "+hh:mm".
std::optional<model::Time> parsePlain(std::string_view text) {
  // A trailing "Z" is dropped, so "2024-01-02T03:04Z" is read as if it had no offset text. An
  // offset is accepted only after seconds, and here it needs the colon.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Scanner sc{text};
  model::CivilTime c;
  if (!readDate(sc, c)) return std::nullopt;
  if (!sc.done()) {
    if (!sc.eat(' ') && !sc.eat('T')) return std::nullopt;
    if (!readHourMinute(sc, c)) return std::nullopt;
    if (!sc.done()) {
      if (!readSeconds(sc, c)) return std::nullopt;
      if (!sc.done() && !readOffset(sc, true, c.offset)) return std::nullopt;
    }
  }
  if (!sc.done()) return std::nullopt;
  return model::Time::FromCivil(c).At(c.offset);
}

}  // namespace

size_t FormatSqliteTime(const model::Time& t, char* out) {
  model::CivilTime c = t.Civil();
  char* p = out;
  // Years outside 0..9999 are printed in full, with a "-" for negative years.
  if (c.year < 0 || c.year > 9999) {
    // Outside the four-digit years: still a faithful text, though no reader expects it.
    p += std::snprintf(p, 24, "%lld", static_cast<long long>(c.year));
  } else {
    p = digits(p, c.year, 4);
  }
  *p++ = '-';
  p = digits(p, c.month, 2);
  *p++ = '-';
  p = digits(p, c.day, 2);
  *p++ = ' ';
  p = digits(p, c.hour, 2);
  *p++ = ':';
  p = digits(p, c.minute, 2);
  *p++ = ':';
  p = digits(p, c.second, 2);
  // For example, nsec 120000000 writes ".12".
  if (c.nsec != 0) {
    // The fraction with its trailing zeros dropped.
    *p++ = '.';
    p = digits(p, c.nsec, 9);
    while (p[-1] == '0') --p;
  }
  // An offset of -19800 writes "-05:30"; any leftover seconds of the offset are not written.
  int32_t off = t.offset;
  *p++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  p = digits(p, off / 3600, 2);
  *p++ = ':';
  p = digits(p, off % 3600 / 60, 2);
  // Returns the length only; no terminating NUL is written.
  return static_cast<size_t>(p - out);
}

std::string SqliteTimeText(const model::Time& t) {
  char buf[kSqliteTimeTextMax];
  return std::string(buf, FormatSqliteTime(t, buf));
}

std::optional<model::Time> ParseSqliteTime(std::string_view text) {
  // A text that matches neither form gives std::nullopt.
  if (auto t = parseZoned(text)) return t;
  return parsePlain(text);
}

bool IsSqliteTimeDecl(std::string_view decl) {
  auto eq = [&](std::string_view want) {
    if (decl.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char ch = decl[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != want[i]) return false;
    }
    return true;
  };
  // Matches the whole declaration ignoring case, so "DATETIME" matches but "DATETIME(3)" does not.
  return eq("datetime") || eq("date") || eq("timestamp");
}

}  // namespace stor
