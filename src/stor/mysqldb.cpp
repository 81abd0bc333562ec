#include "stor/mysqldb.hpp"

namespace stor {

struct MysqlDB::Pool {};

MysqlDB::MysqlDB(std::unique_ptr<Pool> p) : pool(std::move(p)) {}
MysqlDB::~MysqlDB() = default;

util::Status MysqlDB::Insert(std::span<const model::EntryPtr>) {
  return util::Error("mysql back end is not built yet");
}
util::Status MysqlDB::Ping() { return util::Error("mysql back end is not built yet"); }
util::Result<QueryResult> MysqlDB::Query(const model::QueryRequest&) {
  return util::Error("mysql back end is not built yet");
}
util::Result<ConnLease> MysqlDB::Acquire() { return util::Error("mysql back end is not built yet"); }
MysqlPoolStats MysqlDB::Stats() const { return {}; }

util::Result<std::unique_ptr<MysqlDB>> NewMysqlDB(const std::string&, const std::string&,
                                                  const std::string&, MysqlPoolLimits) {
  return std::unique_ptr<MysqlDB>(new MysqlDB(std::make_unique<MysqlDB::Pool>()));
}

}  // namespace stor
