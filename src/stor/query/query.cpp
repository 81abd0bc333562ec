#include "stor/query/query.hpp"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "logger/logger.hpp"
#include "model/names.hpp"

namespace query {
namespace {

// The columns of tbl_audit_log in table order; a filter may name only these.
constexpr std::array<std::string_view, 14> kColumns = {
    "id",     "subject", "subject_attr", "object",  "object_attr", "detail", "result",
    "time",   "level",   "type",         "product", "mtype",       "subtype", "reservation"};
// The comparisons a filter may use besides the keywords "like" and "complex".
constexpr std::array<std::string_view, 7> kOperators = {"=", "!=", "<>", "<", "<=", ">", ">="};

constexpr std::string_view kCountSelect = "select count(1) from tbl_audit_log ";
// The columns are listed rather than "*" so that reading does not depend on the table's order.
constexpr std::string_view kPageSelect =
    "select id, subject, subject_attr, object, object_attr, detail, result, time, level, type, "
    "product, mtype, subtype, reservation from tbl_audit_log ";
// char(92) is a backslash on both engines; a quoted backslash literal is not: MariaDB reads
// '\\' as one backslash and SQLite as two characters.
constexpr std::string_view kLikeEscape = " like ? escape char(92)";

// The list member equal to `name`, so that SQL text only ever holds our own strings.
template <size_t N>
std::optional<std::string_view> member(const std::array<std::string_view, N>& list,
                                       std::string_view name) {
  for (auto m : list)
    if (m == name) return m;
  return std::nullopt;
}

// `text` in double quotes with quotes, backslashes and control characters escaped, so that a
// rejected value cannot break the log line or the reply that names it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

util::Error rejected(std::string_view what, std::string_view value) {
  return util::Error("query filter " + std::string(what) + " is not allowed: " + quoted(value));
}

struct Where {
  std::string sql = "where 1=1 ";
  std::vector<stor::Param> params;

  void add(std::string_view column, std::string_view condition) {
    sql.append("and ").append(column).append(condition).append(" ");
  }
};

bool digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<model::Time> ParseLocalTime(std::string_view s) {
  model::CivilTime c;
  if (!digits(s, 0, 4) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2) || s.size() < 11 || s[10] != ' ')
    return std::nullopt;
  c.year = number(s, 0, 4);
  c.month = number(s, 5, 2);
  c.day = number(s, 8, 2);
  size_t p = 11;
  size_t hourDigits = digits(s, p, 2) ? 2 : digits(s, p, 1) ? 1 : 0;
  if (hourDigits == 0) return std::nullopt;
  c.hour = number(s, p, hourDigits);
  p += hourDigits;
  if (p >= s.size() || s[p] != ':' || !digits(s, p + 1, 2)) return std::nullopt;
  c.minute = number(s, p + 1, 2);
  p += 3;
  if (p >= s.size() || s[p] != ':' || !digits(s, p + 1, 2)) return std::nullopt;
  c.second = number(s, p + 1, 2);
  p += 3;
  if (p < s.size()) {
    if ((s[p] != '.' && s[p] != ',') || !digits(s, p + 1, 1)) return std::nullopt;
    ++p;
    int32_t scale = 100000000;
    for (; p < s.size(); ++p, scale /= 10) {
      if (s[p] < '0' || s[p] > '9') return std::nullopt;
      c.nsec += (s[p] - '0') * scale;  // digits past the ninth add nothing
    }
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59)
    return std::nullopt;

  // The wall-clock time as if it were UTC, then shifted by the local offset in force at that
  // instant; a second look settles times next to an offset change.
  c.offset = 0;
  const int64_t wall = model::Time::FromCivil(c).sec;
  const int32_t guess = model::Time::Local(wall, 0).offset;
  const int32_t off = model::Time::Local(wall - guess, 0).offset;
  return model::Time::Local(wall - off, c.nsec);
}

namespace {

// Adds the condition of one filter. Fails only for a column or operator outside the lists.
util::Status addFilter(Where& where, const model::Filter& f) {
  if (f.Operate == "like" || f.Operate == "complex") {
    std::string pattern = "%";
    pattern.append(sqlEscape(f.Ojbect)).push_back('%');
    if (f.Operate == "complex") {
      where.sql.append("and (subject").append(kLikeEscape).append(" or object").append(kLikeEscape)
          .append(" or detail").append(kLikeEscape).append(") ");
      where.params.insert(where.params.end(), {pattern, pattern, pattern});
      return {};
    }
    auto column = member(kColumns, f.Subject);
    if (!column) return rejected("column", f.Subject);
    where.add(*column, kLikeEscape);
    where.params.emplace_back(std::move(pattern));
    return {};
  }

  auto column = member(kColumns, f.Subject);
  if (!column) return rejected("column", f.Subject);
  auto op = member(kOperators, f.Operate);
  if (!op) return rejected("operator", f.Operate);
  std::string condition = " ";
  condition.append(*op).append(" ?");

  std::optional<int64_t> code;
  if (*column == "time") {
    auto t = ParseLocalTime(f.Ojbect);
    if (!t) {
      LOG_WARN("invalid query time argument: %s", f.Ojbect.c_str());
      return {};
    }
    where.add(*column, condition);
    where.params.emplace_back(*t);
    return {};
  } else if (*column == "type") {
    if (!(code = model::TypeByKeyword(f.Ojbect))) return {};
  } else if (*column == "level") {
    if (!(code = model::LevelByName(f.Ojbect))) return {};
  } else if (*column == "result") {
    if (!(code = model::ResultByName(f.Ojbect))) return {};
  }
  where.add(*column, condition);
  if (code)
    where.params.emplace_back(*code);
  else
    where.params.emplace_back(f.Ojbect);
  return {};
}

// "order by time DESC, id DESC limit <skip>,<count>" with skip = (offset-1)*limit, unclamped.
util::Result<std::string> pagingSuffix(const model::Limitoffset& page) {
  int64_t before = 0, skip = 0;
  if (__builtin_sub_overflow(page.Offset, int64_t{1}, &before) ||
      __builtin_mul_overflow(before, page.Limit, &skip))
    return util::Error("query page is out of range: offset " + std::to_string(page.Offset) +
                       ", limit " + std::to_string(page.Limit));
  char buf[96];
  std::snprintf(buf, sizeof buf, "order by time DESC, id DESC limit %" PRId64 ",%" PRId64, skip,
                page.Limit);
  return std::string(buf);
}

util::Status readInt(const stor::Value& v, int64_t& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = 0;
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (auto s = std::get_if<std::string>(&v)) {
    // A number kept as text converts; anything else does not.
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s->c_str(), &end, 10);
    if (s->empty() || *end != '\0' || errno != 0) return util::Error("not an integer: " + *s);
    out = n;
  } else {
    return util::Error("not an integer");
  }
  return {};
}

util::Status readText(const stor::Value& v, std::string& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.clear();
  } else if (auto s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else {
    return util::Error("not a text");
  }
  return {};
}

util::Status readTime(const stor::Value& v, model::Time& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = model::Time{};
  } else if (auto t = std::get_if<model::Time>(&v)) {
    out = *t;
  } else if (auto s = std::get_if<std::string>(&v)) {
    return util::Error("not a time: " + *s);
  } else {
    return util::Error("not a time");
  }
  return {};
}

// One row of the page statement, columns in table order. NULL reads as the zero value.
util::Result<model::Entry> readEntry(std::span<const stor::Value> row) {
  if (row.size() != kColumns.size())
    return util::Error("expected " + std::to_string(kColumns.size()) + " columns, got " +
                       std::to_string(row.size()));
  model::Entry e;
  util::Status st[] = {
      readInt(row[0], e.Id),       readText(row[1], e.Subject), readText(row[2], e.SubjectAttr),
      readText(row[3], e.Object),  readText(row[4], e.ObjectAttr), readText(row[5], e.Detail),
      readInt(row[6], e.Result),   readTime(row[7], e.Time),    readInt(row[8], e.Level),
      readInt(row[9], e.Type),     readInt(row[10], e.Product), readInt(row[11], e.MType),
      readInt(row[12], e.SType),   readText(row[13], e.Reserve)};
  for (size_t i = 0; i < kColumns.size(); ++i)
    if (!st[i]) return util::Wrap("column " + std::string(kColumns[i]) + ": ", st[i].error());
  return e;
}

}  // namespace

std::string sqlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

util::Result<stor::QueryResult> QueryLog(stor::Conn& conn, const model::QueryRequest& req) {
  // Everything is checked and built before the first statement runs.
  Where where;
  for (const auto& f : req.Filters)
    if (auto st = addFilter(where, f); !st) return st.error();
  auto suffix = pagingSuffix(req.LimitInfo);
  if (!suffix) return suffix.error();

  stor::QueryResult result;
  bool counted = false;
  auto st = conn.Query(std::string(kCountSelect) + where.sql, where.params,
                       [&](std::span<const stor::Value> row) -> util::Status {
                         if (row.size() != 1 || counted)
                           return util::Error("count statement returned an unexpected row");
                         counted = true;
                         return readInt(row[0], result.Total);
                       });
  if (st && !counted) st = util::Error("count statement returned no row");
  if (!st) {
    LOG_ERROR("database query error: %s", st.error().msg.c_str());
    return st.error();
  }

  // A row that does not read stops the query; the rows before it are dropped with the result.
  bool scanFailed = false;
  st = conn.Query(std::string(kPageSelect) + where.sql + *suffix, where.params,
                  [&](std::span<const stor::Value> row) -> util::Status {
                    auto e = readEntry(row);
                    if (!e) {
                      scanFailed = true;
                      return e.error();
                    }
                    result.Entries.push_back(std::move(*e));
                    return {};
                  });
  if (!st) {
    if (scanFailed)
      LOG_ERROR("database scan error: %s", st.error().msg.c_str());
    else
      LOG_ERROR("database query error: %s", st.error().msg.c_str());
    return st.error();
  }
  return result;
}

}  // namespace query
