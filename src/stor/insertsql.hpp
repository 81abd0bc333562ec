#pragma once
// The batch INSERT shared by both back ends: the thirteen columns of tbl_audit_log other than
// id, one "(?,...)" group per entry, groups joined by a comma. Values are bound entry by entry
// in column order (kInsertColumns). Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace stor {

inline constexpr int kValuesPerEntry = 13;

// "INSERT INTO tbl_audit_log (subject, ..., reservation) VALUES(?,...),(?,...)" for `rows` > 0.
std::string InsertStatement(size_t rows);

// The largest row count whose bound values fit in `maxParams` placeholders.
inline int64_t MaxRowsFor(int64_t maxParams) { return maxParams / kValuesPerEntry; }

}  // namespace stor
