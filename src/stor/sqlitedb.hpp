#pragma once
// SqliteDB: the SQLite back end. Owns a pool of connections to one database file: a free list,
// and a new connection whenever none is free (no limit). Every connection is opened read-write
// (creating the file when missing, unless the connection string says otherwise), waits up to
// 5000 ms on a locked file, and uses the journal mode the string asks for. Thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace stor {

// Appended to db.addr unless it ends in "?".
inline constexpr std::string_view kSqliteSuffix = "?cache=shared&mode=rwc&_journal_mode=WAL";

// The connection string made of db.addr: unchanged when it ends in "?", else with kSqliteSuffix.
std::string SqliteConnString(std::string_view addr);

class SqliteDB final : public DB {
 public:
  ~SqliteDB() override;

  util::Status Insert(std::span<const model::EntryPtr> batch) override;
  util::Status Ping() override;
  util::Result<QueryResult> Query(const model::QueryRequest& req) override;
  std::string_view DriverName() const override { return "sqlite"; }
  int64_t MaxBatchSize() const override { return maxBatch; }

  // Borrows a free connection, opening a new one when none is free. The lease must be released
  // before the SqliteDB is destroyed.
  util::Result<ConnLease> Acquire();

  struct Pool;

 private:
  SqliteDB(std::unique_ptr<Pool> pool, int64_t maxBatch);
  friend util::Result<std::unique_ptr<SqliteDB>> NewSqliteDB(const std::string& addr);

  std::unique_ptr<Pool> pool;
  int64_t maxBatch;
};

// Builds the connection string from `addr` (logged as "sqlite db addr: %s") and prepares the
// pool; opens no file. Fails on an empty address or on options it cannot honour.
util::Result<std::unique_ptr<SqliteDB>> NewSqliteDB(const std::string& addr);

}  // namespace stor
