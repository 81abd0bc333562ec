/*
 * Implements the storage test helpers. Before any test runs, a static initializer sets the process
 * zone east of UTC. TempDir makes and removes a scratch directory; the Sqlite and Mysql functions
 * open a new connection per call through each engine's C library, run the SQL and close again,
 * turning NULL into nullopt and every other value into text. MakeEntry and MakeBatch build entries
 * whose fields all depend on their index.
 */
#include "testdb.hpp"

#include <gtest/gtest.h>
#include <mysql.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace stortest {

namespace {
// Every storage test runs in a zone east of UTC, so that local and UTC times differ.
const bool kZoneSet = [] {
  // tzset makes the C library reread TZ, so it must follow setenv.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  model::Time::ZoneChanged();
  return true;
}();
}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, which is why it gets the writable buffer; on
  // failure the constructor throws, so a TempDir never exists without its directory.
  std::string tmpl = "/tmp/qor-stor-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::optional<MariaDb> FixtureServer() {
  std::ifstream portFile(std::string(QOR_MARIADB_DIR) + "/port");
  std::ifstream passwdFile(std::string(QOR_MARIADB_DIR) + "/passwd");
  std::string port, passwd;
  // Reads the first whitespace-separated word of each file; either file missing or empty gives
  // nullopt.
  if (!(portFile >> port) || !(passwdFile >> passwd)) return std::nullopt;
  return MariaDb{"127.0.0.1:" + port, "qor", passwd};
}

namespace {

using MysqlHandle = std::unique_ptr<MYSQL, decltype(&mysql_close)>;

MysqlHandle connect(const MariaDb& s, bool useAudit) {
  MysqlHandle h(mysql_init(nullptr), &mysql_close);
  auto colon = s.Addr.rfind(':');
  unsigned port = static_cast<unsigned>(std::stoul(s.Addr.substr(colon + 1)));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(h.get(), s.Addr.substr(0, colon).c_str(), s.User.c_str(), s.Passwd.c_str(),
                          useAudit ? "audit" : nullptr, port, nullptr, CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "mysql connect: " << mysql_error(h.get());
    return MysqlHandle(nullptr, &mysql_close);
  }
  return h;
}

}  // namespace

std::vector<RawRow> SqliteRows(const std::string& file, const std::string& sql) {
  std::vector<RawRow> rows;
  sqlite3* db = nullptr;
  // Opened read-only, so reading a missing file fails instead of creating it.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite prepare: " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      RawRow row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          // Values are read as text with their byte count, so text is kept whole even with
          // embedded NUL bytes.
          const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  // sqlite3_finalize accepts the null statement left by a failed prepare.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string SqliteExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string err;
  // The file is created when missing; the error text is copied from the connection before it is
  // closed, and "" means success.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    err = sqlite3_errmsg(db);
  sqlite3_close(db);
  return err;
}

std::vector<RawRow> MysqlRows(const MariaDb& server, const std::string& sql) {
  std::vector<RawRow> rows;
  auto h = connect(server, true);
  if (!h) return rows;
  if (mysql_query(h.get(), sql.c_str())) {
    ADD_FAILURE() << "mysql query: " << mysql_error(h.get());
    return rows;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(h.get()),
                                                               &mysql_free_result);
  // A statement without a result set gives a null result and so no rows.
  if (!res) return rows;
  unsigned n = mysql_num_fields(res.get());
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    unsigned long* len = mysql_fetch_lengths(res.get());
    RawRow row;
    for (unsigned i = 0; i < n; ++i) {
      if (r[i]) {
        row.emplace_back(std::string(r[i], len[i]));
      } else {
        row.emplace_back();
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string MysqlExec(const MariaDb& server, const std::string& sql, bool useAudit) {
  auto h = connect(server, useAudit);
  if (!h) return "no connection";
  if (mysql_query(h.get(), sql.c_str())) return mysql_error(h.get());
  // Drain the results of a multi-statement script, stopping at the first error.
  do {
    if (MYSQL_RES* r = mysql_store_result(h.get())) mysql_free_result(r);
  } while (mysql_next_result(h.get()) == 0);
  // mysql_next_result returns -1 when the results simply ran out and a positive value on an error,
  // so the error number tells the two apart.
  if (mysql_errno(h.get())) return mysql_error(h.get());
  return "";
}

// Every field derives from i: for i = 5, Result is 1, Level 5, Type 3, MType 15, SType 25 and
// Subject "user5".
model::EntryPtr MakeEntry(int i, const model::Time& time) {
  auto e = std::make_unique<model::Entry>();
  std::string n = std::to_string(i);
  e->Subject = "user" + n;
  e->SubjectAttr = "uid=" + n;
  e->Object = "/etc/file" + n;
  e->ObjectAttr = "mode=0644";
  e->Detail = "changed " + n;
  e->Result = i % 2;
  e->Time = time;
  e->Level = i % 8;
  e->Type = 1 + i % 3;
  e->Product = 3;
  e->MType = 10 + i;
  e->SType = 20 + i;
  e->Reserve = "r" + n;
  return e;
}

std::vector<model::EntryPtr> MakeBatch(int64_t n) {
  std::vector<model::EntryPtr> b;
  // The index wraps at 1000, so batches over 1000 entries repeat; each entry takes its own Now().
  for (int64_t i = 0; i < n; ++i) b.push_back(MakeEntry(static_cast<int>(i % 1000), model::Time::Now()));
  return b;
}

}  // namespace stortest
