// The same behaviour on both engines: what a batch insert stores, how each engine encodes
// times, text and integers, and the largest batch. Rows are read back with the engine's own
// client library.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "stor/mysqldb.hpp"
#include "stor/schema.hpp"
#include "stor/sqlitedb.hpp"
#include "stor/sqlitetime.hpp"
#include "testdb.hpp"

namespace {

using stortest::RawRow;

// Offset in seconds east of UTC (8 × 3600 = 28800). The receipt-time test asserts that the local
// clock uses this offset, and most inputs are built with it.
constexpr int32_t kEast8 = 8 * 3600;

// Every test time falls on the same fixed day, so only the wall-clock time, the fraction and the
// offset differ between rows.
model::Time at(int h, int m, int s, int32_t nsec, int32_t offset) {
  return model::Time::FromCivil(model::CivilTime{2024, 3, 1, h, m, s, nsec, offset});
}

// Renders a time as UTC wall-clock text in whole seconds, with no fraction and no zone. This
// matches the text MySQL returns for the column; for example, 16:05:09 at +08:00 becomes 08:05:09.
std::string utcText(const model::Time& t) {
  auto c = t.UTC().Civil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Each test runs once per engine. SQLite gets a fresh file in a per-test temporary directory.
// MySQL shares the fixture server, so SetUp reloads the schema and empties the table. Without
// that, counts and ids left by earlier tests would leak in.
class BackendTest : public ::testing::TestWithParam<stor::Engine> {
 protected:
  void SetUp() override {
    // The schema script is applied through the engine's own client before the stor DB is opened on
    // top of it.
    if (GetParam() == stor::Engine::kSqlite) {
      file = dir.Path() + "/audit.db";
      ASSERT_EQ(stortest::SqliteExec(file, std::string(stor::SchemaScript(stor::Engine::kSqlite))), "");
      auto d = stor::NewSqliteDB(file);
      ASSERT_TRUE(d) << d.error().msg;
      db = std::move(*d);
    } else {
      auto s = stortest::FixtureServer();
      // GTEST_SKIP inside SetUp skips the test body, so every MySQL case is skipped when no
      // fixture server is present.
      if (!s) GTEST_SKIP() << "no private MariaDB (run through ctest with the mariadb fixture)";
      server = *s;
      ASSERT_EQ(stortest::MysqlExec(server, std::string(stor::SchemaScript(stor::Engine::kMysql)), false), "");
      // TRUNCATE also resets MySQL's auto-increment counter, which the id checks that expect ids
      // starting at 1 depend on.
      ASSERT_EQ(stortest::MysqlExec(server, "TRUNCATE TABLE tbl_audit_log"), "");
      auto d = stor::NewMysqlDB(server.User, server.Passwd, server.Addr);
      ASSERT_TRUE(d) << d.error().msg;
      db = std::move(*d);
    }
  }

  bool sqlite() const { return GetParam() == stor::Engine::kSqlite; }

  // Reads through the engine's client library instead of through stor, so the stored text is
  // checked independently of the code under test.
  std::vector<RawRow> rows(const std::string& sql) {
    return sqlite() ? stortest::SqliteRows(file, sql) : stortest::MysqlRows(server, sql);
  }
  // Takes the first column of the first row. at() throws if the result is empty.
  int64_t count() { return std::stoll(*rows("SELECT COUNT(*) FROM tbl_audit_log").at(0).at(0)); }

  // The downcast is only valid because SetUp created the concrete type matching the test
  // parameter.
  util::Result<stor::ConnLease> acquire() {
    if (sqlite()) return static_cast<stor::SqliteDB&>(*db).Acquire();
    return static_cast<stor::MysqlDB&>(*db).Acquire();
  }

  util::Status insert(std::vector<model::EntryPtr>& batch) { return db->Insert(batch); }

  stortest::TempDir dir;
  std::string file;
  stortest::MariaDb server;
  std::unique_ptr<stor::DB> db;
};

// Ids keep counting across the two Insert calls (1–4). The fourth row has a zero fraction: SQLite
// then writes no fractional part at all, and the 123456700 ns rows show trailing zeros trimmed to
// .1234567. MySQL shifts 16:05:09+08:00 to 08:05:09 and drops the fraction.
TEST_P(BackendTest, BatchesOfThreeAndOneStoreEveryColumn) {
  std::vector<model::EntryPtr> three, one;
  for (int i = 0; i < 3; ++i) three.push_back(stortest::MakeEntry(i, at(16, 5, 9 + i, 123456700, kEast8)));
  one.push_back(stortest::MakeEntry(3, at(16, 5, 9, 0, kEast8)));
  ASSERT_TRUE(insert(three));
  ASSERT_TRUE(insert(one));

  auto got = rows(
      "SELECT id, subject, subject_attr, object, object_attr, detail, result, time, level, type, "
      "product, mtype, subtype, reservation FROM tbl_audit_log ORDER BY id");
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // Built only to supply the expected values of the non-time columns; the expected time text
    // comes from the tables below.
    const auto e = stortest::MakeEntry(i, model::Time{});
    // SQLite keeps the zone and the fraction; MySQL keeps UTC wall-clock time in whole seconds.
    static const char* kSqliteTimes[] = {"2024-03-01 16:05:09.1234567+08:00", "2024-03-01 16:05:10.1234567+08:00",
                                         "2024-03-01 16:05:11.1234567+08:00", "2024-03-01 16:05:09+08:00"};
    static const char* kMysqlTimes[] = {"2024-03-01 08:05:09", "2024-03-01 08:05:10", "2024-03-01 08:05:11",
                                        "2024-03-01 08:05:09"};
    std::string time = sqlite() ? kSqliteTimes[i] : kMysqlTimes[i];
    RawRow want = {std::to_string(i + 1), e->Subject, e->SubjectAttr, e->Object, e->ObjectAttr,
                   e->Detail, std::to_string(e->Result), time, std::to_string(e->Level),
                   std::to_string(e->Type), std::to_string(e->Product), std::to_string(e->MType),
                   std::to_string(e->SType), e->Reserve};
    EXPECT_EQ(got[i], want) << "row " << i;
  }
}

// The assertion on the offset ties this test to a host clock at +08:00. SQLite must return the
// exact instant, nanoseconds and offset included. MySQL keeps the same second but returns zero
// nanoseconds and a zero offset.
TEST_P(BackendTest, TimeOfReceiptIsUtcOnMysqlAndLocalOnSqlite) {
  const model::Time now = model::Time::Now();
  ASSERT_EQ(now.offset, kEast8) << "the tests run in Asia/Shanghai";
  std::vector<model::EntryPtr> b;
  b.push_back(stortest::MakeEntry(0, now));
  ASSERT_TRUE(insert(b));

  auto stored = *rows("SELECT time FROM tbl_audit_log").at(0).at(0);
  // The same row read through a connection comes back as a time.
  auto lease = acquire();
  ASSERT_TRUE(lease) << lease.error().msg;
  model::Time read;
  // Query passes each result row to the callback as a span of Values; the callback returns an ok
  // Status.
  ASSERT_TRUE((*lease)->Query("SELECT time FROM tbl_audit_log", {}, [&](std::span<const stor::Value> row) {
    read = std::get<model::Time>(row[0]);
    return util::Status();
  }));

  if (sqlite()) {
    EXPECT_EQ(stored, stor::SqliteTimeText(now));
    EXPECT_TRUE(stored.ends_with("+08:00")) << stored;
    EXPECT_EQ(read, now);
    EXPECT_EQ(read.offset, kEast8);
  } else {
    EXPECT_EQ(stored, utcText(now));
    EXPECT_EQ(read.sec, now.sec);
    EXPECT_EQ(read.nsec, 0);
    EXPECT_EQ(read.offset, 0);
  }
}

// An unset time is written as year 1 at +00:00 on SQLite and as the zero date on MySQL. Reading
// either back must give IsZero().
TEST_P(BackendTest, AnUnsetTimeIsStoredAndReadBackAsTheZeroTime) {
  std::vector<model::EntryPtr> b;
  b.push_back(stortest::MakeEntry(0, model::Time{}));
  ASSERT_TRUE(insert(b));
  EXPECT_EQ(*rows("SELECT time FROM tbl_audit_log").at(0).at(0),
            sqlite() ? "0001-01-01 00:00:00+00:00" : "0000-00-00 00:00:00");
  auto lease = acquire();
  ASSERT_TRUE(lease);
  // Starting from Now() makes the final check fail if the callback never runs.
  model::Time read = model::Time::Now();
  ASSERT_TRUE((*lease)->Query("SELECT time FROM tbl_audit_log", {}, [&](std::span<const stor::Value> row) {
    read = std::get<model::Time>(row[0]);
    return util::Status();
  }));
  EXPECT_TRUE(read.IsZero());
}

// The texts cover multibyte characters, quotes, a backslash, the empty string, LIKE wildcards,
// control characters and SQL-like syntax. The integers sit at the signed 8-bit and 32-bit bounds.
TEST_P(BackendTest, TextAndIntegersRoundTripExactly) {
  const std::string texts[] = {"审计日志：用户登录", "it's \"quoted\"", "back\\slash", "", "100% _x_",
                               "line\nbreak\ttab", "'); DROP TABLE tbl_audit_log; --"};
  std::vector<model::EntryPtr> b;
  for (const auto& t : texts) {
    auto e = stortest::MakeEntry(0, at(12, 0, 0, 0, kEast8));
    e->Subject = e->SubjectAttr = e->ObjectAttr = e->Reserve = e->Object = e->Detail = t;
    e->Result = -1;
    e->Level = 127;
    e->Type = -128;
    e->MType = 2147483647;
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    e->SType = -2147483647 - 1;
    b.push_back(std::move(e));
  }
  ASSERT_TRUE(insert(b));

  auto got = rows(
      "SELECT subject, subject_attr, object, object_attr, detail, reservation, result, level, type, "
      "mtype, subtype FROM tbl_audit_log ORDER BY id");
  ASSERT_EQ(got.size(), std::size(texts));
  for (size_t i = 0; i < got.size(); ++i) {
    // The first six selected columns are the text columns. A NULL comes back as an empty optional,
    // which the next check rejects.
    for (int c = 0; c < 6; ++c) {
      ASSERT_TRUE(got[i][c].has_value()) << "empty text must be stored as '', not NULL";
      EXPECT_EQ(*got[i][c], texts[i]);
    }
    EXPECT_EQ(got[i][6], "-1");
    EXPECT_EQ(got[i][7], "127");
    EXPECT_EQ(got[i][8], "-128");
    EXPECT_EQ(got[i][9], "2147483647");
    EXPECT_EQ(got[i][10], "-2147483648");
  }

  // Through a connection: text parameters and text columns are exact as well.
  auto lease = acquire();
  ASSERT_TRUE(lease);
  // The texts are distinct, so an exact '=' match on a bound parameter must find exactly one row
  // each, including the wildcard text.
  for (const auto& t : texts) {
    int64_t n = -1;
    stor::Param p[] = {t};
    ASSERT_TRUE((*lease)->Query("SELECT COUNT(*) FROM tbl_audit_log WHERE detail = ?", p,
                                [&](std::span<const stor::Value> row) {
                                  n = std::get<int64_t>(row[0]);
                                  return util::Status();
                                }));
    EXPECT_EQ(n, 1) << t;
  }
}

// Rows are stored at 10:00, 11:00 and 12:00 (+08:00). A bound time of 11:00 must select the last
// two, in time order.
TEST_P(BackendTest, TimeParametersCompareWithStoredTimes) {
  std::vector<model::EntryPtr> b;
  for (int h = 0; h < 3; ++h) b.push_back(stortest::MakeEntry(h, at(10 + h, 0, 0, 0, kEast8)));
  ASSERT_TRUE(insert(b));
  auto lease = acquire();
  ASSERT_TRUE(lease);
  std::vector<model::Time> times;
  stor::Param p[] = {at(11, 0, 0, 0, kEast8)};
  ASSERT_TRUE((*lease)->Query("SELECT time FROM tbl_audit_log WHERE time >= ? ORDER BY time", p,
                              [&](std::span<const stor::Value> row) {
                                times.push_back(std::get<model::Time>(row[0]));
                                return util::Status();
                              }));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], at(11, 0, 0, 0, kEast8));
  EXPECT_EQ(times[1], at(12, 0, 0, 0, kEast8));
}

// 13 parameters are bound per row (every column except id), so the limit is the engine's
// placeholder limit divided by 13. For MySQL, 65535 / 13 = 5041, because integer division drops
// the remainder of 2.
TEST_P(BackendTest, LargestBatchFitsAndOneMoreFailsWithoutStoringAnything) {
  int64_t max = db->MaxBatchSize();
  if (sqlite()) {
    // A throwaway in-memory database reads the linked library's variable limit; -1 queries the
    // limit without changing it.
    sqlite3* probe = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &probe), SQLITE_OK);
    EXPECT_EQ(max, sqlite3_limit(probe, SQLITE_LIMIT_VARIABLE_NUMBER, -1) / 13);
    sqlite3_close(probe);
  } else {
    EXPECT_EQ(max, 65535 / 13);
  }
  auto full = stortest::MakeBatch(max);
  ASSERT_TRUE(insert(full));
  EXPECT_EQ(count(), max);

  auto over = stortest::MakeBatch(max + 1);
  // A batch one row over the limit must fail without leaving any rows behind. Ping then shows that
  // the DB is still usable.
  EXPECT_FALSE(insert(over));
  EXPECT_EQ(count(), max);
  EXPECT_TRUE(db->Ping());
}

// Only the middle row is invalid. The count of 0 shows that the rows before and after it were not
// stored either.
TEST_P(BackendTest, ARejectedRowFailsTheWholeBatch) {
  if (sqlite()) {
    ASSERT_EQ(stortest::SqliteExec(file,
                                   "CREATE TRIGGER no_bad BEFORE INSERT ON tbl_audit_log WHEN NEW.subject = 'bad' "
                                   "BEGIN SELECT RAISE(ABORT, 'bad subject'); END"),
              "");
  }
  std::vector<model::EntryPtr> b;
  for (int i = 0; i < 3; ++i) b.push_back(stortest::MakeEntry(i, model::Time::Now()));
  // MySQL refuses a subject longer than its 64 characters; SQLite has the trigger.
  b[1]->Subject = sqlite() ? "bad" : std::string(65, 'x');
  auto s = insert(b);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().msg.find(sqlite() ? "bad subject" : "Data too long"), std::string::npos) << s.error().msg;
  EXPECT_EQ(count(), 0);
}

// On MySQL the table is renamed back before any assertion can return early, so later tests on the
// shared server still find it.
TEST_P(BackendTest, MissingTableFailsWithTheEnginesError) {
  if (sqlite()) {
    ASSERT_EQ(stortest::SqliteExec(file, "DROP TABLE tbl_audit_log"), "");
  } else {
    ASSERT_EQ(stortest::MysqlExec(server, "RENAME TABLE tbl_audit_log TO tbl_audit_log_away"), "");
  }
  std::vector<model::EntryPtr> b;
  b.push_back(stortest::MakeEntry(0, model::Time::Now()));
  auto s = insert(b);
  if (!sqlite()) ASSERT_EQ(stortest::MysqlExec(server, "RENAME TABLE tbl_audit_log_away TO tbl_audit_log"), "");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().msg.find("tbl_audit_log"), std::string::npos) << s.error().msg;
}

// The name generator gives each instance a readable suffix, Sqlite or Mysql, instead of an index.
INSTANTIATE_TEST_SUITE_P(Engines, BackendTest, ::testing::Values(stor::Engine::kSqlite, stor::Engine::kMysql),
                         [](const auto& info) { return info.param == stor::Engine::kSqlite ? "Sqlite" : "Mysql"; });

}  // namespace
