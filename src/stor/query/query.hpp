#pragma once
// The query builder and reader shared by both engines: QueryLog turns a request's filters into
// a WHERE clause whose column names and operators come only from fixed lists and whose values
// are all bound parameters, runs the count and the page statements on one connection and reads
// the rows into entries. A rejected column or operator fails before any statement runs.

#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace query {

// Fails before any statement runs for a rejected column or operator, or a page whose skip
// ((offset-1)*limit) does not fit in 64 bits. A failing statement is logged ("database query
// error: %s") and so is a row that does not read ("database scan error: %s"); either way no
// entries are returned. NULL columns read as zero values. Any thread, one Conn per call.
util::Result<stor::QueryResult> QueryLog(stor::Conn& conn, const model::QueryRequest& req);

// Escapes backslash, percent and underscore with a backslash (backslashes first).
std::string sqlEscape(std::string_view text);

// Reads the time of a "time" filter: "YYYY-MM-DD H:MM:SS" (hour of one or two digits), an
// optional fraction after a period or comma, nothing after it, a real calendar date and clock
// time, taken in the local zone. std::nullopt for anything else.
std::optional<model::Time> ParseLocalTime(std::string_view text);

}  // namespace query
