#include "stor/stor.hpp"

#include "logger/logger.hpp"
#include "stor/mysqldb.hpp"
#include "stor/mysyslog/mysyslog.hpp"
#include "stor/sqlitedb.hpp"

namespace stor {

namespace {

// The active back end: set once during start-up, before any worker or request task exists, and
// only read afterwards. Never closed.
std::unique_ptr<DB> active;

util::Error notInit() { return util::Error("database didn't init"); }

util::Result<std::unique_ptr<DB>> openBackend(const config::DbSettings& db) {
  if (db.Type == "mysql") {
    auto r = NewMysqlDB(db.User, db.Passwd, db.Addr);
    if (!r) return r.error();
    return std::unique_ptr<DB>(std::move(*r));
  }
  if (db.Type == "sqlite" || db.Type == "sqlite3") {
    auto r = NewSqliteDB(db.Addr);
    if (!r) return r.error();
    return std::unique_ptr<DB>(std::move(*r));
  }
  return util::Error("unsupported database type: " + db.Type);
}

}  // namespace

util::Status Init(const config::DbSettings& db, const config::SyslogSettings& syslog) {
  auto backend = openBackend(db);
  if (!backend) return backend.error();
  active = std::move(*backend);

  if (auto s = mysyslog::Init(syslog); !s) {
    LOG_ERROR("syslog init err: %s", s.error().msg.c_str());
    return s;
  }
  return {};
}

DB* Active() { return active.get(); }

util::Status Insert(std::span<const model::EntryPtr> batch, InsertStage from,
                    InsertStage* failedAt) {
  if (!active) {
    if (failedAt) *failedAt = InsertStage::kDatabase;
    return notInit();
  }
  // The database always comes first: an entry reaches syslog only once it is stored. A retry
  // that starts at the mirror does not store the batch a second time.
  if (from == InsertStage::kDatabase) {
    if (auto s = active->Insert(batch); !s) {
      if (failedAt) *failedAt = InsertStage::kDatabase;
      return util::Wrap("stor.Insert insert to db err: ", s.error());
    }
  }
  if (auto s = mysyslog::Log(batch); !s) {
    if (failedAt) *failedAt = InsertStage::kMirror;
    return util::Wrap("stor.Insert insert to syslog err: ", s.error());
  }
  return {};
}

util::Result<QueryResult> Query(const model::QueryRequest& req) {
  if (!active) return notInit();
  return active->Query(req);
}

void SetActiveForTest(std::unique_ptr<DB> db) { active = std::move(db); }

}  // namespace stor
