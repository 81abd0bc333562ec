/*
 * Creates the audit tables on a connection and reports, one line per step, what it found or did.
 * count reads a single integer from a COUNT query, and tableExists and CreateSchema build on it.
 * CreateSchema takes every existence check and the rotation row count before it runs any script
 * statement, so the report describes the state before the script changed it. SplitSqlScript cuts
 * the engine's built-in script into statements, which run in order.
 */
#include "stor/schema.hpp"

#include "stor/schemasql.hpp"  // generated from sql/ at build time

namespace stor {

namespace {

// Fails with "unexpected count result" unless each row has exactly one integer column; with no row
// at all the result is 0.
util::Result<int64_t> count(Conn& conn, std::string_view sql, std::span<const Param> params) {
  int64_t n = 0;
  auto s = conn.Query(sql, params, [&](std::span<const Value> row) -> util::Status {
    if (row.size() != 1 || !std::holds_alternative<int64_t>(row[0]))
      return util::Error("unexpected count result");
    n = std::get<int64_t>(row[0]);
    return {};
  });
  if (!s) return s.error();
  return n;
}

// On MySQL this looks only in the schema named audit, whatever the connection's default database
// is.
util::Result<bool> tableExists(Conn& conn, Engine engine, const std::string& table) {
  Param p[] = {table};
  auto n = engine == Engine::kSqlite
               ? count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", p)
               : count(conn,
                       "SELECT COUNT(*) FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA='audit' AND TABLE_NAME=?",
                       p);
  if (!n) return n.error();
  return *n > 0;
}

// On MySQL, "tbl_rotate_conf" becomes "audit.tbl_rotate_conf", so it works on a connection with no
// default database; SQLite names stay bare.
std::string qualified(Engine engine, std::string_view table) {
  return (engine == Engine::kMysql ? "audit." : "") + std::string(table);
}

}  // namespace

std::string_view SchemaScript(Engine engine) {
  return engine == Engine::kSqlite ? kSqliteSchemaSql : kMysqlSchemaSql;
}

// For example, "CREATE TABLE t (\n  a INT\n);  \n-- c\n" gives one statement, "CREATE TABLE t (\n
// a INT\n)". A ";" splits only when it ends a line once trailing blanks are trimmed, and leading
// indentation is kept.
std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> out;
  std::string cur;
  while (!script.empty()) {
    auto nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    auto last = line.find_last_not_of(" \t\r");
    if (!cur.empty()) cur += '\n';
    cur += line.substr(0, last + 1);
    // last is valid here because blank lines were skipped; pop_back drops that final ";".
    if (line[last] == ';') {
      cur.pop_back();
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // Text left without a closing ";" still becomes a last statement unless it is only whitespace.
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(cur));
  return out;
}

util::Result<std::vector<std::string>> CreateSchema(Conn& conn, Engine engine) {
  std::vector<std::string> report;
  if (engine == Engine::kMysql) {
    auto n = count(conn, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='audit'", {});
    if (!n) return n.error();
    report.push_back(*n > 0 ? "database audit exists" : "created database audit");
  }
  const std::string tables[] = {"tbl_audit_log", "tbl_rotate_conf"};
  bool existed[2];
  for (int i = 0; i < 2; ++i) {
    auto e = tableExists(conn, engine, tables[i]);
    if (!e) return e.error();
    existed[i] = *e;
  }
  // When the table did not exist, rowsBefore stays 0 and the report says it was seeded.
  int64_t rowsBefore = 0;
  if (existed[1]) {
    auto n = count(conn, "SELECT COUNT(*) FROM " + qualified(engine, "tbl_rotate_conf"), {});
    if (!n) return n.error();
    rowsBefore = *n;
  }

  // Statements that ran before a failing one are not undone.
  for (const std::string& stmt : SplitSqlScript(SchemaScript(engine))) {
    if (auto s = conn.Exec(stmt, {}); !s) return s.error();
  }

  for (int i = 0; i < 2; ++i) report.push_back(existed[i] ? tables[i] + " exists" : "created " + tables[i]);
  report.push_back(rowsBefore == 0 ? "seeded tbl_rotate_conf" : "tbl_rotate_conf already has a row");
  return report;
}

}  // namespace stor
