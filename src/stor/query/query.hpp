#pragma once
// The query builder and reader shared by both engines: QueryLog turns a request's filters into
// a WHERE clause whose column names and operators come only from fixed lists and whose values
// are all bound parameters, runs the count and the page statements on one connection and reads
// the rows into entries. A rejected column or operator fails before any statement runs.

#include <string>
#include <string_view>

#include "model/records.hpp"
#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace query {

util::Result<stor::QueryResult> QueryLog(stor::Conn& conn, const model::QueryRequest& req);

// Escapes backslash, percent and underscore with a backslash (backslashes first).
std::string sqlEscape(std::string_view text);

}  // namespace query
