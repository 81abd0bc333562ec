#include "stor/query/query.hpp"

namespace query {

util::Result<stor::QueryResult> QueryLog(stor::Conn&, const model::QueryRequest&) {
  return util::Error("query is not available in this build");
}

std::string sqlEscape(std::string_view text) { return std::string(text); }

}  // namespace query
