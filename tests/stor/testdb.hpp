#pragma once
// Helpers for the storage tests: a temporary directory, the private MariaDB of the test fixture,
// and reads and writes through each engine's own client library (never through stor), so that
// what the back ends stored is checked independently of the code under test.

#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace stortest {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// The server started by the mariadb fixture (QOR_MARIADB_DIR), or nullopt when it is not up.
struct MariaDb {
  std::string Addr;  // 127.0.0.1:<port>
  std::string User;
  std::string Passwd;
};
std::optional<MariaDb> FixtureServer();

using RawRow = std::vector<std::optional<std::string>>;  // nullopt for NULL

// Rows as text, with the engine's C API. Fails the current test on an error.
std::vector<RawRow> SqliteRows(const std::string& file, const std::string& sql);
std::vector<RawRow> MysqlRows(const MariaDb& server, const std::string& sql);
// Runs statements (a script) on database audit; returns the client's error text, "" on success.
std::string SqliteExec(const std::string& file, const std::string& sql);
std::string MysqlExec(const MariaDb& server, const std::string& sql, bool useAudit = true);

// An entry with every field set, distinct per `i`.
model::EntryPtr MakeEntry(int i, const model::Time& time);
// `n` such entries (i = 0..n-1) stamped now.
std::vector<model::EntryPtr> MakeBatch(int64_t n);

}  // namespace stortest
