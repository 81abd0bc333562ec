#pragma once
// The daemon's request server: the datagram server for server.address, created but not yet
// listening. The entry point runs UnixSocket->Run() on the server task and calls
// UnixSocket->Stop() from the stop sequence. `queue` must outlive the server.

#include <memory>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "server/socket/unixgramserver.hpp"

namespace server {

struct Server {
  std::unique_ptr<socket::UnixGramSocketServer> UnixSocket;
};

Server New(const config::ServerSettings& settings, cache::CacheQueue& queue);

}  // namespace server
