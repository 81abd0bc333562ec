#pragma once
// A small SQL access layer shared by both engines: one connection, positional "?" parameters,
// rows read as typed values. The engine encodes time parameters (MySQL: UTC date-time;
// SQLite: text with the offset) and decodes date-time columns into model::Time, so callers
// such as the query builder stay engine-agnostic. A Conn is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/timeval.hpp"
#include "util/result.hpp"

namespace stor {

// A bound parameter: NULL, integer, text or time.
using Param = std::variant<std::monostate, int64_t, std::string, model::Time>;
// A column value as read: NULL, integer, real, text or a date-time column's time.
using Value = std::variant<std::monostate, int64_t, double, std::string, model::Time>;

class Conn {
 public:
  virtual ~Conn() = default;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement that returns no rows.
  virtual util::Status Exec(std::string_view sql, std::span<const Param> params) = 0;
  // Runs one statement and calls `onRow` with the columns of each row, in order; a failing
  // onRow stops the read and its error is returned.
  virtual util::Status Query(std::string_view sql, std::span<const Param> params,
                             const std::function<util::Status(std::span<const Value>)>& onRow) = 0;
};

// A connection borrowed from a back end's pool: the deleter gives it back to the pool (or
// discards it when it broke). Release it on the thread that used it, before the back end dies.
using ConnLease = std::unique_ptr<Conn, std::function<void(Conn*)>>;

}  // namespace stor
