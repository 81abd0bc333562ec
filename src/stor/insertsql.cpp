/*
 * Builds the batch INSERT text: the fixed column list, then one placeholder group per row, with a
 * comma before every group but the first.
 */
#include "stor/insertsql.hpp"

#include <string_view>

namespace stor {

std::string InsertStatement(size_t rows) {
  static constexpr std::string_view kHead =
      "INSERT INTO tbl_audit_log (subject, subject_attr, object, object_attr, detail, result, "
      "time, level, type, product, mtype, subtype, reservation) VALUES";
  static constexpr std::string_view kGroup = "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  std::string sql;
  // Each group is counted with a comma byte, so the reservation is one byte more than the text
  // needs.
  sql.reserve(kHead.size() + rows * (kGroup.size() + 1));
  sql += kHead;
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ',';
    sql += kGroup;
  }
  return sql;
}

}  // namespace stor
