#pragma once
// DB: the storage interface with its two final implementations, MysqlDB and SqliteDB.
// Shared by the cache worker and the request tasks; implementations are thread-safe and own
// their connection pool for the life of the process.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "util/result.hpp"

namespace stor {

struct QueryResult {
  int64_t Total = 0;
  std::vector<model::Entry> Entries;
};

class DB {
 public:
  virtual ~DB() = default;
  DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Writes the whole non-empty batch with one multi-row INSERT into tbl_audit_log: all rows
  // are stored or none. Logs "insert into tbl_audit_log err: %s" and returns the error.
  virtual util::Status Insert(std::span<const model::EntryPtr> batch) = 0;
  // Takes a live connection and checks that the database answers.
  virtual util::Status Ping() = 0;
  // Counts the matching entries and reads one page, on one dedicated connection.
  virtual util::Result<QueryResult> Query(const model::QueryRequest& req) = 0;
  // "mysql" or "sqlite".
  virtual std::string_view DriverName() const = 0;
  // The most entries one INSERT can carry on this engine (13 bound values per entry).
  virtual int64_t MaxBatchSize() const = 0;
};

}  // namespace stor
