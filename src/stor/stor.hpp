#pragma once
// The storage facade: Init picks and opens the back end named by db.type, makes it the
// process-wide active back end (set once at start-up, never replaced or closed), then sets up
// the syslog mirror. The other functions use the active back end and fail with
// "database didn't init" when there is none.

#include <memory>
#include <span>

#include "config/config.hpp"
#include "model/records.hpp"
#include "stor/db.hpp"
#include "util/result.hpp"

namespace stor {

// "mysql" opens MysqlDB; "sqlite" or "sqlite3" open SqliteDB (exact, case-sensitive); any other
// value fails with "unsupported database type: %v". Contacts no database.
util::Status Init(const config::DbSettings& db, const config::SyslogSettings& syslog);

// The active back end, or nullptr before a successful Init.
DB* Active();

// Which step of Insert failed, so that a retry can skip a batch already stored.
enum class InsertStage { kDatabase, kMirror };

// Writes the batch to the active back end ("stor.Insert insert to db err: %s"), then to the
// syslog mirror ("stor.Insert insert to syslog err: %s"), starting at `from`. On failure
// `*failedAt` (when given) names the step that failed.
util::Status Insert(std::span<const model::EntryPtr> batch,
                    InsertStage from = InsertStage::kDatabase, InsertStage* failedAt = nullptr);

util::Result<QueryResult> Query(const model::QueryRequest& req);

// Tests only: installs `db` as the active back end (nullptr clears it).
void SetActiveForTest(std::unique_ptr<DB> db);

}  // namespace stor
