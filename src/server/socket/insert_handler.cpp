#include <memory>

#include "controller/controller.hpp"
#include "logger/logger.hpp"
#include "model/format.hpp"
#include "model/json.hpp"
#include "server/socket/unixgramserver.hpp"

namespace server::socket {

// Decodes one entry and hands it to the cache queue. Nothing is ever sent back: an entry that
// does not decode is logged and dropped.
util::Status UnixGramSocketServer::handleInsert(const Peer& peer, std::string_view payload) {
  LOG_DEBUG("handle insert request");
  auto entry = std::make_unique<model::Entry>();
  if (auto st = model::Decode(payload, *entry); !st) {
    LOG_ERROR("[%s] parsed log entry err: %s", peer.Name().c_str(), st.error().msg.c_str());
    return st;
  }
  LOG_DEBUG("parsed log: %s", model::FormatPlusV(*entry).c_str());
  // The task ends now, whether the entry is queued or must wait for room; the read buffer goes
  // with the task. A waiting entry keeps the task's permit until it is queued or dropped, so
  // that inserts waiting for room still hold back the read loop, without holding a thread.
  controller::InsertOrPark(queue, std::move(entry), [this] {
    auto permit = std::make_shared<TaskPool::Permit>(requests.Keep());
    return cache::CacheQueue::Done([permit](bool) { permit->Release(); });
  });
  return {};
}

}  // namespace server::socket
