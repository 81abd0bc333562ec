/*
 * Two engine-specific DbProbe implementations, and factory functions that open one. Each
 * implementation owns its client connection through a unique_ptr whose deleter is the library's
 * close function. Callers hold only the base pointer and reach the engine through MaxId and Count,
 * which route to the private one(). Each one() runs a single statement and reads the first column
 * of its first row.
 */
#include "dbprobe.hpp"

#include <mysql.h>
#include <sqlite3.h>

namespace e2e {
namespace {

class SqliteProbe final : public DbProbe {
 public:
  explicit SqliteProbe(sqlite3* c) : conn(c, &sqlite3_close) {}

 private:
  // Prepares, steps once and reads column 0. Any step result other than SQLITE_ROW is an error,
  // including a query that yields no row. The statement is finalized by its unique_ptr on every
  // return path.
  util::Result<int64_t> one(const char* sql) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
      return util::Error(std::string("sqlite prepare: ") + sqlite3_errmsg(conn.get()));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
      return util::Error(std::string("sqlite step: ") + sqlite3_errmsg(conn.get()));
    return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn;
};

class MariaDbProbe final : public DbProbe {
 public:
  explicit MariaDbProbe(MYSQL* c) : conn(c, &mysql_close) {}

 private:
  util::Result<int64_t> one(const char* sql) override {
    if (mysql_query(conn.get(), sql) != 0)
      return util::Error(std::string("mariadb query: ") + mysql_error(conn.get()));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()),
                                                                  &mysql_free_result);
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    // A statement without a result set leaves res null, and a SQL NULL in the first column leaves
    // row[0] null; both are reported as errors rather than read.
    if (!row || !row[0]) return util::Error(std::string("mariadb result: ") + mysql_error(conn.get()));
    return static_cast<int64_t>(std::stoll(row[0]));
  }
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn;
};

}  // namespace

util::Result<std::unique_ptr<DbProbe>> OpenSqliteProbe(const std::string& file) {
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<DbProbe> probe = std::make_unique<SqliteProbe>(c);  // owns c even on failure
  if (rc != SQLITE_OK) return util::Error(std::string("sqlite open: ") + sqlite3_errmsg(c));
  // While the daemon holds a write lock, reads wait up to 5000 ms instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(c, 5000);
  return probe;
}

util::Result<std::unique_ptr<DbProbe>> OpenMariaDbProbe(const std::string& host, int port,
                                                        const std::string& user,
                                                        const std::string& passwd) {
  MYSQL* c = mysql_init(nullptr);
  if (!c) return util::Error("mariadb init: out of memory");
  std::unique_ptr<DbProbe> probe = std::make_unique<MariaDbProbe>(c);
  // If this fails, probe still owns c, so mysql_close runs when probe goes out of scope.
  if (!mysql_real_connect(c, host.c_str(), user.c_str(), passwd.c_str(), "audit", port, nullptr, 0))
    return util::Error(std::string("mariadb connect: ") + mysql_error(c));
  return probe;
}

}  // namespace e2e
