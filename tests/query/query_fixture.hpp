#pragma once
// Test back ends for the query tests: a fresh SQLite file in a temporary directory, or the
// private MariaDB server of the mariadb fixture (QOR_MARIADB_DIR). Both get the tables of
// sql/; Reset empties the live table and restarts its ids at 1, Seed inserts entries in order
// with their own times. Linking this file sets the local zone to UTC+08:00 (TZ).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace qortest {

enum class Engine { kSqlite, kMysql };

// The error text OpenEngine returns when no MariaDB server is configured: tests skip then.
inline constexpr const char* kNoServer = "no MariaDB server configured";

struct EngineHandle {
  Engine engine = Engine::kSqlite;
  std::unique_ptr<stor::DB> db;
  std::function<util::Result<stor::ConnLease>()> acquire;  // valid while `db` lives

  util::Status Reset();
  util::Status Seed(const std::vector<model::Entry>& entries);
};

// `dir` holds the SQLite file; it must outlive the handle.
util::Result<EngineHandle> OpenEngine(Engine engine, const std::string& dir);

}  // namespace qortest
