/*
 * Tests Time, which holds seconds since the Unix epoch, nanoseconds and a zone offset in seconds.
 * It covers formatting to and parsing from RFC 3339 text, conversion to and from the calendar
 * fields of CivilTime, comparison, and construction in the local zone. The offset only changes how
 * the instant is shown: equality and ordering compare the instant alone. Time{} is not the epoch
 * but 0001-01-01T00:00:00Z, which IsZero recognises.
 */
#include "model/timeval.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace model {
namespace {

constexpr int64_t k20240301 = 1709251509;  // 2024-03-01T00:05:09Z

TEST(FormatRFC3339, Forms) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{k20240301, 0, 0}, "2024-03-01T00:05:09Z"},
      {Time{k20240301, 500000000, 8 * 3600}, "2024-03-01T08:05:09.5+08:00"},
      {Time{k20240301, 123456700, 8 * 3600}, "2024-03-01T08:05:09.1234567+08:00"},
      {Time{k20240301, 1, 0}, "2024-03-01T00:05:09.000000001Z"},
      {Time{k20240301, 999999999, 0}, "2024-03-01T00:05:09.999999999Z"},
      {Time{k20240301, 0, -(5 * 3600 + 30 * 60)}, "2024-02-29T18:35:09-05:30"},
      // An offset with seconds is shown at whole minutes, naming the same instant.
      {Time{k20240301, 0, 8 * 3600 + 5 * 60 + 43}, "2024-03-01T08:10:09+08:05"},
      {Time{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
  };
  // Fractions print with trailing zeros dropped, and none at all when nsec is 0. For example,
  // 500000000 prints as .5 and 123456700 as .1234567.
  for (const auto& c : cases) {
    auto got = FormatRFC3339(c.t);
    ASSERT_TRUE(got) << c.want << ": " << got.error().msg;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatRFC3339, YearOutsideFourDigitsFails) {
  for (const Time& t :
       {Time{253402300800, 0, 0}, Time{-62167219201, 0, 0}, Time{253402300799, 0, 3600}}) {
    // The third time is 9999-12-31T23:59:59Z in UTC but reads as year 10000 at +01:00. The year
    // limit therefore applies to the date as shown, not the UTC date.
    auto got = FormatRFC3339(t);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().msg, "year outside of range [0,9999]");
  }
}

TEST(ParseRFC3339, Accepted) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-03-01T00:05:09Z", Time{k20240301, 0, 0}},
      {"2024-03-01t00:05:09z", Time{k20240301, 0, 0}},
      {"2024-03-01T08:05:09.5+08:00", Time{k20240301, 500000000, 28800}},
      {"2024-03-01T08:05:09.123456789+08:00", Time{k20240301, 123456789, 28800}},
      {"2024-03-01T00:05:09.000000001Z", Time{k20240301, 1, 0}},
      {"2024-02-29T18:35:09-05:30", Time{k20240301, 0, -19800}},
      {"2000-02-29T12:00:00Z", Time{951825600, 0, 0}},
      {"0001-01-01T00:00:00Z", Time{}},
      {"0000-01-01T00:00:00Z", Time{-62167219200, 0, 0}},
      {"9999-12-31T23:59:59Z", Time{253402300799, 0, 0}},
  };
  // Parsing keeps the written offset, so -05:30 becomes -19800. Lower-case t and z are accepted.
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().msg;
    // Fields are compared one by one because Time's equality would ignore a wrong offset.
    EXPECT_EQ(got->sec, c.want.sec) << c.text;
    EXPECT_EQ(got->nsec, c.want.nsec) << c.text;
    EXPECT_EQ(got->offset, c.want.offset) << c.text;
  }
}

TEST(ParseRFC3339, Rejected) {
  const char* cases[] = {
      "",
      "2024-03-01",
      "2024-03-01 00:05:09Z",      // blank instead of T
      "2024-03-01T00:05:09",       // no zone
      "2024-03-01T00:05:09+08",    // offset without minutes
      "2024-03-01T00:05:09+0800",  // offset without colon
      "2024-03-01T00:05:09+24:00",
      "2024-03-01T00:05:09+08:60",
      "2024-03-01T00:05:09.Z",            // empty fraction
      "2024-03-01T00:05:09.1234567890Z",  // ten fraction digits
      "2024-03-01T00:05:09,5Z",
      "2024-03-01T00:05:09ZZ",
      "2024-03-01T00:05:09Z ",
      " 2024-03-01T00:05:09Z",
      "24-03-01T00:05:09Z",
      "2024-3-01T00:05:09Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",
      "+2024-01-01T00:00:00Z",
  };
  // Every text must fail. The list covers a malformed layout, offsets past 23:59, dates that do
  // not exist (Feb 30, Feb 29 of 2023 and 1900, Apr 31, month 13, day 0), hour 24, a 60th minute
  // or second, and any leading or trailing blank or sign.
  for (const char* text : cases) {
    auto got = ParseRFC3339(text);
    EXPECT_FALSE(got) << "accepted \"" << text << "\"";
  }
  EXPECT_EQ(ParseRFC3339("2024-02-30T00:00:00Z").error().msg,
            "parsing time \"2024-02-30T00:00:00Z\" as RFC 3339: day out of range");
}

TEST(Time, CivilMatchesKnownDates) {
  struct Case {
    Time t;
    CivilTime want;
  } cases[] = {
      {Time{}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {Time{0, 0, 0}, {1970, 1, 1, 0, 0, 0, 0, 0}},
      {Time{-1, 5, 0}, {1969, 12, 31, 23, 59, 59, 5, 0}},
      {Time{k20240301, 7, 8 * 3600}, {2024, 3, 1, 8, 5, 9, 7, 28800}},
      {Time{k20240301, 0, -3600}, {2024, 2, 29, 23, 5, 9, 0, -3600}},
      {Time{-62167219200, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0}},
      {Time{-62167219201, 0, 0}, {-1, 12, 31, 23, 59, 59, 0, 0}},
      {Time{253402300800, 0, 0}, {10000, 1, 1, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const CivilTime got = c.t.Civil();
    EXPECT_EQ(got.year, c.want.year) << c.t.sec;
    EXPECT_EQ(got.month, c.want.month) << c.t.sec;
    EXPECT_EQ(got.day, c.want.day) << c.t.sec;
    EXPECT_EQ(got.hour, c.want.hour) << c.t.sec;
    EXPECT_EQ(got.minute, c.want.minute) << c.t.sec;
    EXPECT_EQ(got.second, c.want.second) << c.t.sec;
    EXPECT_EQ(got.nsec, c.want.nsec) << c.t.sec;
    EXPECT_EQ(got.offset, c.want.offset) << c.t.sec;
    // FromCivil must return the same instant for every row, years -1 and 10000 included, even
    // though FormatRFC3339 rejects those years.
    EXPECT_EQ(Time::FromCivil(got), c.t) << c.t.sec;
  }
}

TEST(Time, CivilRoundTripsEveryDayAcrossCenturies) {
  // Step one day and a bit at a time from year -400 to 10400: the calendar must count every
  // day once, leap days of 1600, 2000 and 2400 included and 1700, 1800, 1900 skipped.
  const int64_t from = -62167219200 - 146097LL * 86400;  // 400 years before 0000-01-01
  const int64_t to = 253402300800 + 146097LL * 86400;    // 400 years after 10000-01-01
  CivilTime prev = Time{from, 0, 0}.Civil();
  for (int64_t s = from + 86400; s < to; s += 86400) {
    // Each day is taken at 01:02:03 UTC (3723 s) and shown at +01:00, so Civil must add the offset
    // to give hour 2, and FromCivil must take it back off.
    const Time t{s + 3723, 0, 3600};
    const CivilTime c = t.Civil();
    ASSERT_EQ(Time::FromCivil(c), t) << s;
    ASSERT_EQ(c.hour, 2) << s;  // 01:02:03 UTC shown at +01:00
    const CivilTime d = Time{s, 0, 0}.Civil();
    // Consecutive midnights must move forward exactly one day, or to the first of the next month,
    // which also covers the step from December to January.
    const bool nextDay = d.day == prev.day + 1 && d.month == prev.month && d.year == prev.year;
    const bool nextMonth =
        d.day == 1 && (d.month == prev.month + 1 || (d.month == 1 && prev.month == 12));
    ASSERT_TRUE(nextDay || nextMonth) << s;
    if (prev.month == 2 && d.month == 3) {
      // Gregorian rule: a year is leap if divisible by 4 and not by 100, or if divisible by 400.
      // For negative years, % yields 0 on exact multiples, so year -400 counts as leap.
      const bool leap = (prev.year % 4 == 0 && prev.year % 100 != 0) || prev.year % 400 == 0;
      ASSERT_EQ(prev.day, leap ? 29 : 28) << prev.year;
    }
    prev = d;
  }
}

TEST(Time, FromCivilCarriesOutOfRangeUnits) {
  CivilTime c{2023, 14, 1, 0, 0, 0, 1500000000, 0};  // month 14 of 2023, 1.5 s of nanoseconds
  // Month 14 of 2023 carries into February 2024, and 1500000000 ns carries one whole second,
  // leaving .5.
  const Time t = Time::FromCivil(c);
  EXPECT_EQ(FormatRFC3339(t).value(), "2024-02-01T00:00:01.5Z");
  c = {2024, 0, 31, 0, 0, 0, -1, 0};  // month 0 is December of the year before
  // Day 31 of month 0 is 2023-12-31, and nsec -1 borrows from its midnight, which gives
  // 23:59:59.999999999 on the 30th.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(c)).value(), "2023-12-30T23:59:59.999999999Z");
}

TEST(Time, ComparesInstantsWhateverTheOffset) {
  const Time a{k20240301, 5, 0};
  const Time b{k20240301, 5, 28800};
  // a and b name the same instant at different offsets, so they are equal.
  EXPECT_EQ(a, b);
  // Six nanoseconds past k20240301 is later than a whatever the offset, since the offset never
  // shifts sec.
  EXPECT_LT(a, (Time{k20240301, 6, -3600}));
  EXPECT_GT(a, (Time{k20240301 - 1, 999999999, 0}));
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE((Time{Time::kZeroSec, 1, 0}).IsZero());
}

// For each test, pins TZ to a fixed +08:00 zone and restores the previous value afterwards. When
// no TZ was saved, it is unset again.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    // In POSIX TZ syntax the sign is inverted, so -8 means eight hours east of UTC.
    setenv("TZ", "<+08>-8", 1);
    tzset();
    // tzset makes the C library reread TZ, and Time::ZoneChanged follows it both here and in
    // TearDown, so Time sees the fixture's zone during the test and the restored one after it.
    Time::ZoneChanged();
  }
  void TearDown() override {
    if (saved.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved.c_str(), 1);
    tzset();
    Time::ZoneChanged();
  }
  std::string saved;
};

TEST_F(LocalZone, LocalAndNowUseTheZoneOffset) {
  // Local takes UTC seconds and nanoseconds and attaches the zone's offset, 28800 s here, so the
  // text shows 08:05:09 at +08:00.
  const Time t = Time::Local(k20240301, 42);
  EXPECT_EQ(t.offset, 8 * 3600);
  EXPECT_EQ(t.nsec, 42);
  EXPECT_EQ(FormatRFC3339(t).value(), "2024-03-01T08:05:09.000000042+08:00");

  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  // Now is bracketed by two clock reads. The bounds use offset 0, which is fine because ordering
  // compares instants only.
  const Time now = Time::Now();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_EQ(now.offset, 8 * 3600);
  EXPECT_GE(now, (Time{before.tv_sec, static_cast<int32_t>(before.tv_nsec), 0}));
  EXPECT_LE(now, (Time{after.tv_sec, static_cast<int32_t>(after.tv_nsec), 0}));
}

}  // namespace
}  // namespace model
