/*
 * Opens a test database of either engine, loads the tables from the source tree's sql directory,
 * and hands back a handle whose acquire callable leases connections without the caller knowing the
 * concrete class. OpenEngine must succeed before Reset or Seed are used, and acquire points at the
 * object owned by the handle's db, so it works only while db lives. A static initializer also sets
 * the process zone to TZ before any test runs.
 */
#include "query_fixture.hpp"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "stor/mysqldb.hpp"
#include "stor/sqlitedb.hpp"

namespace qortest {
namespace {

// The statements of a schema file: comment lines dropped, split at semicolons.
std::vector<std::string> schemaStatements(const std::string& file) {
  // A missing schema file reads as empty and yields no statements rather than an error.
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sql/" + file);
  std::string line, text;
  while (std::getline(in, line))
    if (line.rfind("--", 0) != 0) text += line + "\n";
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string stmt;
  while (std::getline(ss, stmt, ';'))
    if (stmt.find_first_not_of(" \n\t") != std::string::npos) out.push_back(stmt);
  return out;
}

util::Status exec(EngineHandle& h, std::string_view sql, std::span<const stor::Param> params = {}) {
  // The lease is held for this one statement only.
  auto lease = h.acquire();
  if (!lease) return lease.error();
  return (*lease)->Exec(sql, params);
}

// Every query test runs in a zone east of UTC, so that local and UTC times differ.
const bool kZoneSet = [] {
  // Runs during static initialization, so the zone is in place before the first test and before
  // any LocalTime call.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  model::Time::ZoneChanged();
  return true;
}();

}  // namespace

util::Result<EngineHandle> OpenEngine(Engine engine, const std::string& dir) {
  EngineHandle h;
  h.engine = engine;
  if (engine == Engine::kSqlite) {
    auto db = stor::NewSqliteDB(dir + "/audit.db");
    if (!db) return db.error();
    stor::SqliteDB* raw = db->get();
    // The raw pointer is taken before the unique_ptr moves into h.db; the pointee keeps its
    // address, so the lambda stays valid as long as h.db.
    h.acquire = [raw] { return raw->Acquire(); };
    h.db = std::move(*db);
    for (const auto& s : schemaStatements("sqlite.sql"))
      if (auto st = exec(h, s); !st) return st.error();
    return h;
  }
  std::ifstream portFile(std::string(QOR_MARIADB_DIR) + "/port");
  std::ifstream passwdFile(std::string(QOR_MARIADB_DIR) + "/passwd");
  std::string port, passwd;
  // The mariadb fixture's files give the port and password; if either cannot be read, kNoServer
  // tells callers to skip rather than fail.
  if (!(portFile >> port) || !(passwdFile >> passwd)) return util::Error(kNoServer);
  auto db = stor::NewMysqlDB("qor", passwd, "127.0.0.1:" + port);
  if (!db) return db.error();
  stor::MysqlDB* raw = db->get();
  h.acquire = [raw] { return raw->Acquire(); };
  h.db = std::move(*db);
  // Only the CREATE TABLE statements of mysql.sql are run; every other statement in the file is
  // skipped.
  for (const auto& s : schemaStatements("mysql.sql"))
    if (s.find("CREATE TABLE") != std::string::npos)
      if (auto st = exec(h, s); !st) return st.error();
  return h;
}

util::Status EngineHandle::Reset() {
  // TRUNCATE both empties the table and restarts its ids. SQLite has no TRUNCATE, so its rows are
  // deleted and then the table's sqlite_sequence row is removed, which restarts AUTOINCREMENT ids
  // at 1.
  if (engine == Engine::kMysql) return exec(*this, "TRUNCATE TABLE tbl_audit_log");
  if (auto st = exec(*this, "DELETE FROM tbl_audit_log"); !st) return st;
  return exec(*this, "DELETE FROM sqlite_sequence WHERE name = 'tbl_audit_log'");
}

util::Status EngineHandle::Seed(const std::vector<model::Entry>& entries) {
  // One lease serves every insert, in vector order, so ids follow that order. The first failing
  // insert stops the loop and earlier rows stay.
  auto lease = acquire();
  if (!lease) return lease.error();
  for (const auto& e : entries) {
    // The order of these parameters must match the column list of the INSERT below.
    const stor::Param p[] = {e.Subject, e.SubjectAttr, e.Object, e.ObjectAttr, e.Detail,
                             e.Result,  e.Time,        e.Level,  e.Type,       e.Product,
                             e.MType,   e.SType,       e.Reserve};
    if (auto st = (*lease)->Exec(
            "INSERT INTO tbl_audit_log (subject, subject_attr, object, object_attr, detail, "
            "result, time, level, type, product, mtype, subtype, reservation) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            p);
        !st)
      return st;
  }
  return {};
}

}  // namespace qortest
