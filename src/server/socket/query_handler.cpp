// The query request: decode, run on the active back end, answer with exactly one reply.

#include "logger/logger.hpp"
#include "model/format.hpp"
#include "model/json.hpp"
#include "server/socket/unixgramserver.hpp"
#include "stor/stor.hpp"
#include "util/blocking.hpp"

namespace server::socket {

// Status 2 (a Response without data) when the payload does not decode, status 1 with no
// entries when the query fails, status 0 with the page and the total otherwise. A payload of
// JSON null decodes to the empty request: a query without filters.
util::Status UnixGramSocketServer::handleQuery(const Peer& peer, std::string_view payload) {
  model::QueryRequest req;
  if (auto st = model::Decode(payload, req); !st) {
    LOG_ERROR("[%s] parsed log entry err: %s", peer.Name().c_str(), st.error().msg.c_str());
    model::Response reply;
    reply.Status = model::kStatusBadRequest;
    reply.Msg = "查询日志请求格式错误: " + st.error().msg;
    return writeResponse(peer, reply);
  }
  LOG_DEBUG("parsed query option: %s", model::FormatPlusV(req).c_str());

  model::QueryResponse reply;
  auto result = [&] {
    util::BlockingScope blocking;  // the database may keep us waiting
    return stor::Query(req);
  }();
  if (!result) {
    LOG_ERROR("[%s] query log entry err: %s", peer.Name().c_str(), result.error().msg.c_str());
    reply.Status = model::kStatusFailed;
    reply.Msg = "查询日志失败：" + result.error().msg;
    return writeResponse(peer, reply);
  }
  reply.Status = model::kStatusOK;
  reply.Total = result->Total;
  reply.Data = std::move(result->Entries);
  return writeResponse(peer, reply);
}

}  // namespace server::socket
