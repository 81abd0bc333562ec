#include "stor/sqlitedb.hpp"

namespace stor {

struct SqliteDB::Pool {};

std::string SqliteConnString(std::string_view addr) {
  if (!addr.empty() && addr.back() == '?') return std::string(addr);
  return std::string(addr) + std::string(kSqliteSuffix);
}

SqliteDB::SqliteDB(std::unique_ptr<Pool> p, int64_t m) : pool(std::move(p)), maxBatch(m) {}
SqliteDB::~SqliteDB() = default;

util::Status SqliteDB::Insert(std::span<const model::EntryPtr>) {
  return util::Error("sqlite back end is not built yet");
}
util::Status SqliteDB::Ping() { return util::Error("sqlite back end is not built yet"); }
util::Result<QueryResult> SqliteDB::Query(const model::QueryRequest&) {
  return util::Error("sqlite back end is not built yet");
}
util::Result<ConnLease> SqliteDB::Acquire() { return util::Error("sqlite back end is not built yet"); }

util::Result<std::unique_ptr<SqliteDB>> NewSqliteDB(const std::string& addr) {
  if (addr.empty()) return util::Error("sqlite db addr is empty: set db.addr to the database file");
  return std::unique_ptr<SqliteDB>(new SqliteDB(std::make_unique<SqliteDB::Pool>(), 999 / 13));
}

}  // namespace stor
