/*
 * Wraps a new Unix datagram socket server for these settings and queue.
 */
#include "server/server.hpp"

namespace server {

Server New(const config::ServerSettings& settings, cache::CacheQueue& queue) {
  return Server{std::make_unique<socket::UnixGramSocketServer>(settings, queue, socket::kNetwork)};
}

}  // namespace server
