#pragma once
// MysqlDB: the MySQL back end over the MariaDB client library. Owns a pool of connections to the
// database "audit": at most MaxOpen open (callers wait for a free one, without a deadline), at
// most MaxIdle kept idle, each closed and replaced once it is MaxLifetime old. A connection that
// fails with a connection error is discarded; the next caller gets a new one. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "stor/db.hpp"
#include "stor/sqlconn.hpp"
#include "util/result.hpp"

namespace stor {

struct MysqlPoolLimits {
  int MaxOpen = 20;
  int MaxIdle = 10;
  std::chrono::seconds MaxLifetime{3600};
};

// A snapshot of the pool, for tests and the benchmark.
struct MysqlPoolStats {
  int Open = 0;         // connections that exist, busy or idle
  int Idle = 0;
  int64_t Waited = 0;   // how many Acquire calls had to wait for a connection to come free
};

class MysqlDB final : public DB {
 public:
  ~MysqlDB() override;

  util::Status Insert(std::span<const model::EntryPtr> batch) override;
  util::Status Ping() override;
  util::Result<QueryResult> Query(const model::QueryRequest& req) override;
  std::string_view DriverName() const override { return "mysql"; }
  // 65535 placeholders per statement, 13 per entry.
  int64_t MaxBatchSize() const override { return 65535 / 13; }

  // Borrows a connection: an idle live one, else a new one while fewer than MaxOpen exist,
  // else waits for one to come back. Fails with the client's error when connecting fails.
  util::Result<ConnLease> Acquire();
  MysqlPoolStats Stats() const;

  struct Pool;

 private:
  explicit MysqlDB(std::unique_ptr<Pool> pool);
  friend util::Result<std::unique_ptr<MysqlDB>> NewMysqlDB(const std::string&, const std::string&,
                                                           const std::string&, MysqlPoolLimits);
  std::unique_ptr<Pool> pool;
};

// Prepares the pool for `user`/`passwd` at `addr` ("host:port"; empty means 127.0.0.1:3306, no
// port means 3306); contacts no server. The password is never logged.
util::Result<std::unique_ptr<MysqlDB>> NewMysqlDB(const std::string& user, const std::string& passwd,
                                                  const std::string& addr,
                                                  MysqlPoolLimits limits = {});

// One connection outside any pool, to `database` ("" for none), for tools that create the
// database. Fails with the client's text (never the password).
util::Result<std::unique_ptr<Conn>> ConnectMysql(const std::string& user, const std::string& passwd,
                                                 const std::string& addr, const std::string& database);

}  // namespace stor
