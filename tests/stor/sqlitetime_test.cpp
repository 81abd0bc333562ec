/*
 * Checks the text form of times stored in SQLite. SqliteTimeText writes an instant in its own
 * offset, and ParseSqliteTime reads that form and several others back into an instant plus offset.
 * Text it does not accept yields an empty optional, and output of the writer always parses back to
 * the same instant and offset. IsSqliteTimeDecl decides from a column's declared type whether its
 * text holds such times.
 */
#include "stor/sqlitetime.hpp"

#include <gtest/gtest.h>

namespace {

// Eight hours east of UTC, in seconds east (28800), the unit every offset here uses.
constexpr int32_t kEast8 = 8 * 3600;

// Builds the instant from civil fields read in the zone `offset` seconds east of UTC, so at(2024,
// 3, 1, 16, 5, 9, 0, kEast8) is the same instant as 08:05:09 UTC.
model::Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t nsec, int32_t offset) {
  return model::Time::FromCivil(model::CivilTime{y, mo, d, h, mi, s, nsec, offset});
}

// The fraction loses its trailing zeros (123456700 ns gives .1234567, 1 ns keeps all nine digits,
// 0 ns writes none), and the offset is written as ±hh:mm, so -19800 s becomes -05:30.
TEST(SqliteTimeTextTest, WritesTheTimeInItsOwnZone) {
  struct {
    model::Time t;
    const char* want;
  } cases[] = {
      {at(2024, 3, 1, 16, 5, 9, 123456700, kEast8), "2024-03-01 16:05:09.1234567+08:00"},
      {at(2024, 3, 1, 16, 5, 9, 0, kEast8), "2024-03-01 16:05:09+08:00"},
      {at(2024, 3, 1, 16, 5, 9, 500000000, 0), "2024-03-01 16:05:09.5+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 1, -(5 * 3600 + 1800)), "1999-12-31 23:59:59.000000001-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(stor::SqliteTimeText(c.t), c.want);
}

TEST(SqliteTimeTextTest, ReadsTheListedForms) {
  // Several rows name 08:05:09 UTC in other offsets and must equal this, so == compares instants
  // alone and the offset is checked on its own through wantOffset.
  const model::Time utc0801 = at(2024, 3, 1, 8, 5, 9, 0, 0);
  struct {
    const char* text;
    model::Time want;
    int32_t wantOffset;
  } cases[] = {
      {"2024-03-01 16:05:09.1234567+08:00", at(2024, 3, 1, 16, 5, 9, 123456700, kEast8), kEast8},
      {"2024-03-01T16:05:09+08:00", utc0801, kEast8},
      {"2024-03-01 03:05:09-05:00", utc0801, -5 * 3600},
      {"2024-03-01 08:05:09", utc0801, 0},
      {"2024-03-01T08:05:09.25", at(2024, 3, 1, 8, 5, 9, 250000000, 0), 0},
      {"2024-03-01T08:05:09Z", utc0801, 0},
      {"2024-03-01 08:05", at(2024, 3, 1, 8, 5, 0, 0, 0), 0},
      {"2024-03-01", at(2024, 3, 1, 0, 0, 0, 0, 0), 0},
      {"2024-03-01 16:05:09.5 +0800 CST m=+0.000123", at(2024, 3, 1, 16, 5, 9, 500000000, kEast8), kEast8},
      {"2024-03-01 16:05:09 +0800 CST", utc0801, kEast8},
      {"2024-02-29 00:00:00", at(2024, 2, 29, 0, 0, 0, 0, 0), 0},
  };
  for (const auto& c : cases) {
    auto t = stor::ParseSqliteTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_EQ(t->offset, c.wantOffset) << c.text;
  }
}

// Refused: an invalid leap day, hour 24, second 60, one-digit month and day, an offset without
// minutes, a +0800 offset without its zone name, and trailing text.
TEST(SqliteTimeTextTest, LeavesOtherTextAlone) {
  for (const char* text : {"", "yesterday", "2023-02-29 00:00:00", "2024-03-01 24:00:00",
                           "2024-03-01 16:05:60", "2024-13-01", "2024-3-1", "2024-03-01 16:05:09+08",
                           "2024-03-01 16:05:09ZZ", "2024-03-01 16:05:09 +0800", "2024-03-01x"}) {
    EXPECT_FALSE(stor::ParseSqliteTime(text).has_value()) << text;
  }
}

TEST(SqliteTimeTextTest, WrittenTextReadsBackAsTheSameInstantAndZone) {
  for (auto t : {at(2024, 3, 1, 16, 5, 9, 123456789, kEast8), at(1970, 1, 1, 0, 0, 0, 0, 0),
                 at(2038, 1, 19, 3, 14, 8, 1000, -3 * 3600)}) {
    auto back = stor::ParseSqliteTime(stor::SqliteTimeText(t));
    ASSERT_TRUE(back.has_value()) << stor::SqliteTimeText(t);
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->offset, t.offset);
  }
}

TEST(SqliteTimeTextTest, DateTimeDeclarations) {
  // The match ignores case, but "datetime2" and "time" are not taken as time declarations.
  for (const char* d : {"datetime", "DATETIME", "Date", "timestamp"}) EXPECT_TRUE(stor::IsSqliteTimeDecl(d)) << d;
  for (const char* d : {"text", "varchar(64)", "datetime2", "time", ""}) EXPECT_FALSE(stor::IsSqliteTimeDecl(d)) << d;
}

}  // namespace
