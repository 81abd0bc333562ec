/*
 * Shared steps that run a ping, a log query or insert reporting on a leased connection. A failed
 * lease becomes the returned error, and QueryOn also logs it with the driver name. When a lease is
 * given, it is released as the function returns.
 */
#include "stor/leased.hpp"

#include <string>

#include "logger/logger.hpp"
#include "stor/query/query.hpp"

namespace stor {

util::Status PingOn(util::Result<ConnLease> lease) {
  if (!lease) return lease.error();
  // The row callback ignores every row; only the statement's status is returned.
  return (*lease)->Query("SELECT 1", {}, [](std::span<const Value>) { return util::Status(); });
}

util::Result<QueryResult> QueryOn(util::Result<ConnLease> lease, std::string_view driver,
                                  const model::QueryRequest& req) {
  if (!lease) {
    LOG_ERROR("database %s get connection error: %s", std::string(driver).c_str(),
              lease.error().msg.c_str());
    return lease.error();
  }
  return query::QueryLog(**lease, req);
}

util::Status ReportInsert(util::Status s) {
  if (!s) LOG_ERROR("insert into tbl_audit_log err: %s", s.error().msg.c_str());
  return s;
}

}  // namespace stor
