#pragma once
// The audit tables: the scripts of sql/ (built into the program) and the step that creates what
// is missing on a connection. Idempotent: tables that exist are left alone and the rotation
// settings are seeded only into an empty table. Used by qorauditctl init-db, never by the daemon.

#include <string>
#include <string_view>
#include <vector>

#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace stor {

enum class Engine { kSqlite, kMysql };

// The script of sql/sqlite.sql or sql/mysql.sql.
std::string_view SchemaScript(Engine engine);

// The statements of a script: text up to each ";" that ends a line, "--" comment lines dropped.
std::vector<std::string> SplitSqlScript(std::string_view script);

// Runs the engine's script on `conn` (on MySQL a connection with no default database is fine)
// and says what it did, one line each: "created tbl_audit_log" or "tbl_audit_log exists", the
// same for tbl_rotate_conf, then "seeded tbl_rotate_conf" or "tbl_rotate_conf already has a
// row" (MySQL first: "created database audit" or "database audit exists").
// Stops at the first failing statement with its error.
util::Result<std::vector<std::string>> CreateSchema(Conn& conn, Engine engine);

}  // namespace stor
