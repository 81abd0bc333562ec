#pragma once
// The operations both back ends run the same way on a borrowed connection. Each takes the
// outcome of the back end's Acquire, so a failure to get a connection is handled in one place.

#include <string_view>

#include "model/records.hpp"
#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace stor {

// "SELECT 1" on the connection.
util::Status PingOn(util::Result<ConnLease> lease);

// The query on its own connection; logs "database %s get connection error: %s" when there is none.
util::Result<QueryResult> QueryOn(util::Result<ConnLease> lease, std::string_view driver,
                                  const model::QueryRequest& req);

// Logs a failed batch insert as "insert into tbl_audit_log err: %s"; returns `s` unchanged.
util::Status ReportInsert(util::Status s);

}  // namespace stor
