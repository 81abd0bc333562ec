// The statement builder and row reader against a recording fake connection: the exact SQL
// text, the bound parameters, what is rejected before any statement runs, and how rows read.

#include "stor/query/query.hpp"

#include "localtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using stor::Param;
using stor::Value;
using testing::HasSubstr;

constexpr const char* kCount = "select count(1) from tbl_audit_log ";
constexpr const char* kPage =
    "select id, subject, subject_attr, object, object_attr, detail, result, time, level, type, "
    "product, mtype, subtype, reservation from tbl_audit_log ";
// char(92) is the backslash, the escape character that sqlEscape inserts.
constexpr const char* kLike = " like ? escape char(92) ";

// Records every statement; answers the count with `total` and the page with `rows`.
class RecordingConn final : public stor::Conn {
 public:
  // One statement as QueryLog passed it: SQL text and bound parameters.
  struct Call {
    std::string sql;
    std::vector<Param> params;
  };
  std::vector<Call> calls;
  // By default the count statement returns one row holding 0.
  std::vector<std::vector<Value>> countRows = {{Value{int64_t{0}}}};
  std::vector<std::vector<Value>> rows;
  std::optional<util::Error> failCount, failPage;

  util::Status Exec(std::string_view sql, std::span<const Param> params) override {
    calls.push_back({std::string(sql), {params.begin(), params.end()}});
    // QueryLog is expected to use Query only, so any Exec is recorded and fails.
    return util::Error("unexpected Exec");
  }
  util::Status Query(std::string_view sql, std::span<const Param> params,
                     const std::function<util::Status(std::span<const Value>)>& onRow) override {
    calls.push_back({std::string(sql), {params.begin(), params.end()}});
    // The first Query call is treated as the count and every later one as the page, so a fresh
    // conn is needed per request.
    const bool count = calls.size() == 1;
    if (count && failCount) return *failCount;
    if (!count && failPage) return *failPage;
    for (const auto& r : count ? countRows : rows)
      if (auto st = onRow(r); !st) return st;
    return {};
  }
};

model::QueryRequest request(std::vector<model::Filter> filters, int64_t offset = 1,
                            int64_t limit = 10) {
  model::QueryRequest r;
  r.Filters = std::move(filters);
  // LimitInfo takes limit before offset.
  r.LimitInfo = {limit, offset};
  return r;
}

using qortest::LocalTime;

TEST(SqlEscape, EscapesPatternCharactersOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"100%", "100\\%"},
      {"a_b", "a\\_b"},
      {"back\\slash", "back\\\\slash"},
      {"\\%", "\\\\\\%"},  // the backslash is escaped first, not the one added for %
      {"it's \"quoted\"", "it's \"quoted\""},
  };
  // Quotes are left alone because values are bound as parameters, not spliced into SQL.
  for (const auto& c : cases) EXPECT_EQ(query::sqlEscape(c.in), c.out) << c.in;
}

// Each accepted filter adds exactly its condition and parameters to the WHERE clause.
TEST(QueryLog, BuildsConditionsAndParameters) {
  struct Case {
    std::vector<model::Filter> filters;
    std::string where;
    std::vector<Param> params;
  } cases[] = {
      {{}, "where 1=1 ", {}},
      {{{"subject", "like", "al%i_e\\"}},
       std::string("where 1=1 and subject") + kLike,
       {std::string("%al\\%i\\_e\\\\%")}},
      // "like" on time matches the stored text; no time parsing.
      {{{"time", "like", "2024-03"}}, std::string("where 1=1 and time") + kLike,
       {std::string("%2024-03%")}},
      {{{"whatever", "complex", "o'k"}},
       "where 1=1 and (subject like ? escape char(92) or object like ? escape char(92) or detail "
       "like ? escape char(92)) ",
       {std::string("%o'k%"), std::string("%o'k%"), std::string("%o'k%")}},
      {{{"level", "=", "warning"}}, "where 1=1 and level = ? ", {int64_t{4}}},
      {{{"level", "<=", "informational"}}, "where 1=1 and level <= ? ", {int64_t{6}}},
      {{{"type", "!=", "userlog"}}, "where 1=1 and type != ? ", {int64_t{2}}},
      {{{"result", "<>", "failed"}}, "where 1=1 and result <> ? ", {int64_t{1}}},
      // Names missing from their tables drop the filter.
      {{{"level", "=", "Warning"}, {"level", "=", "4"}, {"type", "=", "2"}, {"result", "=", "ok"}},
       "where 1=1 ",
       {}},
      // Other columns compare with the text as given.
      {{{"product", "=", "3"}, {"subject", ">=", "m"}, {"id", ">", "10"}},
       "where 1=1 and product = ? and subject >= ? and id > ? ",
       {std::string("3"), std::string("m"), std::string("10")}},
      // Filters apply in list order, each with its own parameters.
      {{{"object", "like", "x"}, {"level", "<", "error"}, {"mtype", "=", "7"}},
       std::string("where 1=1 and object") + kLike + "and level < ? and mtype = ? ",
       {std::string("%x%"), int64_t{3}, std::string("7")}},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    auto r = query::QueryLog(conn, request(c.filters));
    ASSERT_TRUE(r) << c.where << ": " << r.error().msg;
    ASSERT_EQ(conn.calls.size(), 2u);
    EXPECT_EQ(conn.calls[0].sql, kCount + c.where);
    // The default request, page 1 of 10, gives "limit 0,10"; count and page share the WHERE clause
    // and parameters.
    EXPECT_EQ(conn.calls[1].sql, kPage + c.where + "order by time DESC, id DESC limit 0,10");
    EXPECT_EQ(conn.calls[0].params, c.params) << c.where;
    EXPECT_EQ(conn.calls[1].params, c.params) << c.where;
  }
}

TEST(QueryLog, TimeFiltersBindLocalInstants) {
  RecordingConn conn;
  auto r = query::QueryLog(conn, request({{"time", ">=", "2024-03-01 00:00:00"},
                                          {"time", "<=", "2024-03-01 23:59:59.999999999"}}));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(conn.calls[0].sql, std::string(kCount) + "where 1=1 and time >= ? and time <= ? ");
  ASSERT_EQ(conn.calls[0].params.size(), 2u);
  // The time text is read as a local instant and bound as a time value, not as text.
  EXPECT_EQ(std::get<model::Time>(conn.calls[0].params[0]), LocalTime(2024, 3, 1, 0, 0, 0));
  // All nine fraction digits are kept as nanoseconds.
  EXPECT_EQ(std::get<model::Time>(conn.calls[0].params[1]),
            LocalTime(2024, 3, 1, 23, 59, 59, 999999999));
}

TEST(QueryLog, ReadsTimeForms) {
  struct {
    const char* text;
    std::optional<model::Time> want;
  } cases[] = {
      {"2024-03-01 08:05:09", LocalTime(2024, 3, 1, 8, 5, 9)},
      {"2024-03-01 8:05:09", LocalTime(2024, 3, 1, 8, 5, 9)},
      {"2024-03-01 08:05:09.5", LocalTime(2024, 3, 1, 8, 5, 9, 500000000)},
      {"2024-03-01 08:05:09,25", LocalTime(2024, 3, 1, 8, 5, 9, 250000000)},
      {"2024-03-01 08:05:09.1234567891", LocalTime(2024, 3, 1, 8, 5, 9, 123456789)},
      {"2024-02-29 23:59:59", LocalTime(2024, 2, 29, 23, 59, 59)},
      {"2024/03/01 08:05:09", std::nullopt},
      {"2024-03-01T08:05:09", std::nullopt},
      {"2024-03-01 08:05", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-03-01 08:05:09 ", std::nullopt},
      {"2024-03-01 08:05:09Z", std::nullopt},
      {"2024-03-01 08:05:09.", std::nullopt},
      {"2024-03-01 08:5:09", std::nullopt},
      {"2024-3-01 08:05:09", std::nullopt},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-04-31 00:00:00", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-00-10 00:00:00", std::nullopt},
      {"2024-03-01 24:00:00", std::nullopt},
      {"2024-03-01 23:60:00", std::nullopt},
      {"2024-03-01 23:59:60", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    testing::internal::CaptureStderr();
    // The time filter comes first, so an accepted time is params[0] and the subject parameter
    // follows it.
    auto r = query::QueryLog(conn, request({{"time", ">", c.text}, {"subject", "=", "x"}}));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.text;
    const auto& params = conn.calls[0].params;
    if (c.want) {
      ASSERT_EQ(params.size(), 2u) << c.text;
      EXPECT_EQ(std::get<model::Time>(params[0]), *c.want) << c.text;
      EXPECT_THAT(log, Not(HasSubstr("invalid query time argument"))) << c.text;
    } else {
      // Only the bad time filter is dropped; the next one still applies.
      EXPECT_EQ(conn.calls[0].sql, std::string(kCount) + "where 1=1 and subject = ? ") << c.text;
      EXPECT_EQ(params, std::vector<Param>{std::string("x")}) << c.text;
      // The log line quotes the text as given.
      EXPECT_THAT(log, HasSubstr(std::string("invalid query time argument: ") + c.text));
    }
  }
}

// A column or operator outside the fixed lists fails the request before any statement runs.
TEST(QueryLog, RejectsUnknownColumnsAndOperatorsBeforeAnyStatement) {
  struct {
    model::Filter bad;
    std::string named;
  } cases[] = {
      {{"nosuch", "=", "1"}, "\"nosuch\""},
      {{"subject; drop table tbl_audit_log", "=", "1"}, "\"subject; drop table tbl_audit_log\""},
      {{"Subject", "=", "1"}, "\"Subject\""},
      {{"stype", "=", "1"}, "\"stype\""},
      {{"nosuch", "like", "1"}, "\"nosuch\""},
      {{"subject", "LIKE", "1"}, "\"LIKE\""},
      {{"subject", "= 1 or 1 =", "1"}, "\"= 1 or 1 =\""},
      {{"subject", "", "1"}, "\"\""},
      {{"level", "==", "warning"}, "\"==\""},
      {{"time", "~", "not even a time"}, "\"~\""},
      // The value is quoted with escapes: one log line, whatever the request holds.
      {{"sub\"ject\n[error] forged", "=", "1"}, "column is not allowed: \"sub\\\"ject\\x0a[error] forged\""},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    // The rejected filter comes after an accepted one: nothing may run either way.
    auto r = query::QueryLog(conn, request({{"level", "=", "error"}, c.bad}));
    ASSERT_FALSE(r) << c.named;
    EXPECT_THAT(r.error().msg, HasSubstr(c.named));
    EXPECT_TRUE(conn.calls.empty()) << c.named;
  }
}

TEST(QueryLog, PagingSuffix) {
  // skip = (offset − 1) × limit: {3,10} gives 20, {0,10} gives −10, {2,−1} gives −1, {kMax,1}
  // gives kMax − 1; {kMax,2} and the 2^62 + 1 case exceed int64, and kMin − 1 underflows, so these
  // fail with "out of range" before any statement.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    int64_t offset, limit;
    const char* suffix;  // nullptr: rejected before any statement
  } cases[] = {
      {1, 10, "limit 0,10"},
      {3, 10, "limit 20,10"},
      {0, 0, "limit 0,0"},
      {0, 10, "limit -10,10"},  // sent unclamped; the engine decides
      {2, -1, "limit -1,-1"},
      {kMax, 1, "limit 9223372036854775806,1"},
      {kMax, 2, nullptr},
      {kMin, 10, nullptr},
      {4611686018427387905, 2, nullptr},  // (2^62) * 2 = 2^63 overflows
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    auto r = query::QueryLog(conn, request({}, c.offset, c.limit));
    if (!c.suffix) {
      ASSERT_FALSE(r) << c.offset << "," << c.limit;
      EXPECT_THAT(r.error().msg, HasSubstr("out of range"));
      EXPECT_TRUE(conn.calls.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(conn.calls[1].sql,
              std::string(kPage) + "where 1=1 order by time DESC, id DESC " + c.suffix);
  }
}

// Fourteen values in the column order of kPage; index 7 is time and index 8 is level.
std::vector<Value> row(int64_t id, std::string subject, model::Time t) {
  return {Value{id},          Value{subject},     Value{std::string("sa")},
          Value{std::string("obj")}, Value{std::string("oa")}, Value{std::string("det")},
          Value{int64_t{1}},  Value{t},           Value{int64_t{4}},
          Value{int64_t{2}},  Value{int64_t{9}},  Value{int64_t{10}},
          Value{int64_t{11}}, Value{std::string("res")}};
}

TEST(QueryLog, ReadsRowsIntoEntriesInOrder) {
  RecordingConn conn;
  // The offset of 3600 must survive reading, not be replaced by the local zone's offset.
  const model::Time t{1709280309, 5, 3600};
  conn.countRows = {{Value{int64_t{42}}}};
  conn.rows = {row(7, "alice", t), row(5, "bob", t)};
  auto r = query::QueryLog(conn, request({}));
  ASSERT_TRUE(r) << r.error().msg;
  // Total comes from the count statement, not from the number of page rows.
  EXPECT_EQ(r->Total, 42);
  ASSERT_EQ(r->Entries.size(), 2u);
  const auto& e = r->Entries[0];
  EXPECT_EQ(e.Id, 7);
  EXPECT_EQ(e.Subject, "alice");
  EXPECT_EQ(e.SubjectAttr, "sa");
  EXPECT_EQ(e.Object, "obj");
  EXPECT_EQ(e.ObjectAttr, "oa");
  EXPECT_EQ(e.Detail, "det");
  EXPECT_EQ(e.Result, 1);
  EXPECT_EQ(e.Time, t);
  EXPECT_EQ(e.Time.offset, 3600);
  EXPECT_EQ(e.Level, 4);
  EXPECT_EQ(e.Type, 2);
  EXPECT_EQ(e.Product, 9);
  EXPECT_EQ(e.MType, 10);
  EXPECT_EQ(e.SType, 11);  // column subtype
  EXPECT_EQ(e.Reserve, "res");
  EXPECT_EQ(r->Entries[1].Id, 5);
  EXPECT_EQ(r->Entries[1].Subject, "bob");

  // NULL columns read as zero values.
  RecordingConn nulls;
  // Fourteen default Values; only the id is set.
  nulls.rows = {std::vector<Value>(14)};
  nulls.rows[0][0] = int64_t{3};
  r = query::QueryLog(nulls, request({}));
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->Entries.size(), 1u);
  EXPECT_EQ(r->Entries[0].Id, 3);
  EXPECT_TRUE(r->Entries[0].Time.IsZero());
  EXPECT_EQ(r->Entries[0].Subject, "");
}

TEST(QueryLog, FailuresAreLoggedAndReturned) {
  const model::Time t{1709280309, 0, 0};
  struct {
    const char* name;
    std::function<void(RecordingConn&)> setup;
    size_t statements;
    const char* log;
  } cases[] = {
      {"count fails", [](RecordingConn& c) { c.failCount = util::Error("no such table"); }, 1,
       "database query error: no such table"},
      {"page fails", [](RecordingConn& c) { c.failPage = util::Error("syntax"); }, 2,
       "database query error: syntax"},
      {"count has no row", [](RecordingConn& c) { c.countRows.clear(); }, 1,
       "database query error: "},
      {"row of wrong width",
       [&](RecordingConn& c) { c.rows = {row(1, "a", t), std::vector<Value>(3)}; }, 2,
       "database scan error: "},
      {"text in a time column",
       [&](RecordingConn& c) {
         c.rows = {row(1, "a", t)};
         // A time column holding text fails the scan and the message names the column.
         c.rows[0][7] = std::string("yesterday");
       },
       2, "database scan error: column time: "},
      {"real in an integer column",
       [&](RecordingConn& c) {
         c.rows = {row(1, "a", t)};
         c.rows[0][8] = 4.5;
       },
       2, "database scan error: column level: "},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    c.setup(conn);
    testing::internal::CaptureStderr();
    auto r = query::QueryLog(conn, request({}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(conn.calls.size(), c.statements) << c.name;
    EXPECT_THAT(log, HasSubstr(c.log)) << c.name;
  }
}

}  // namespace
