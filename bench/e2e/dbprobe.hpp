#pragma once
// Reads how far the daemon's writes have come, straight from the engine with its own client
// library (never through the daemon, so polling adds no requests to the socket under test).
// Use from one thread.

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace e2e {

class DbProbe {
 public:
  virtual ~DbProbe() = default;
  // The highest id in tbl_audit_log (0 when empty): cheap, for polling progress.
  util::Result<int64_t> MaxId() { return one("SELECT coalesce(max(id), 0) FROM tbl_audit_log"); }
  // The exact number of rows in tbl_audit_log.
  util::Result<int64_t> Count() { return one("SELECT count(*) FROM tbl_audit_log"); }

 protected:
  // The first column of the first row of `sql`, as an integer.
  virtual util::Result<int64_t> one(const char* sql) = 0;
};

util::Result<std::unique_ptr<DbProbe>> OpenSqliteProbe(const std::string& file);
util::Result<std::unique_ptr<DbProbe>> OpenMariaDbProbe(const std::string& host, int port,
                                                        const std::string& user,
                                                        const std::string& passwd);

}  // namespace e2e
