#include "server/socket/unixgramserver.hpp"

namespace server::socket {
namespace {

util::Status notAvailable(UnixGramSocketServer& server, const Peer& peer) {
  model::Response reply;
  reply.Status = model::kStatusFailed;
  reply.Msg = "查询转储配置失败：rotation settings are not available in this build";
  return server.writeResponse(peer, reply);
}

}  // namespace

// Reading and changing the rotation settings are not in this build yet: both fail.
util::Status UnixGramSocketServer::handleGetRotate(const Peer& peer) {
  return notAvailable(*this, peer);
}

util::Status UnixGramSocketServer::handleSetRotate(const Peer& peer, std::string_view) {
  return notAvailable(*this, peer);
}

}  // namespace server::socket
