#include <memory>

#include "controller/controller.hpp"
#include "logger/logger.hpp"
#include "model/format.hpp"
#include "model/json.hpp"
#include "server/socket/unixgramserver.hpp"

namespace server::socket {

// Decodes one entry and hands it to the cache queue. Nothing is ever sent back: an entry that
// does not decode is logged and dropped.
util::Status UnixGramSocketServer::handleInsert(const Peer& peer, std::string_view payload,
                                                std::shared_ptr<char[]>& buf) {
  LOG_DEBUG("handle insert request");
  auto entry = std::make_unique<model::Entry>();
  if (auto st = model::Decode(payload, *entry); !st) {
    LOG_ERROR("[%s] parsed log entry err: %s", peer.Name().c_str(), st.error().msg.c_str());
    return st;
  }
  LOG_DEBUG("parsed log: %s", model::FormatPlusV(*entry).c_str());
  // The entry owns copies of its fields now. Free the datagram before a wait for room, so that
  // inserts waiting on a full queue do not each hold a read buffer.
  payload = {};
  buf.reset();
  // The task ends now; its permit stays out until the entry is queued or dropped, so that
  // inserts waiting for room still hold back the read loop, without holding a thread each.
  auto permit = std::make_shared<TaskPool::Permit>(requests.Keep());
  controller::InsertOrPark(queue, std::move(entry), [permit](bool) { permit->Release(); });
  return {};
}

}  // namespace server::socket
