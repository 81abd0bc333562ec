#pragma once
// Peer: the sender of one datagram, as the read loop received it: the sender's socket address
// (none for a socket without a name) and the credentials the kernel attached (uid, gid, pid).
// A plain value; copied into each request task.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>

namespace server::socket {

struct Peer {
  sockaddr_un addr{};
  socklen_t addrLen = 0;  // 0 (or just the family) for a socket without a name
  bool hasCred = false;   // false only if the kernel attached no credentials
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;

  // True when replies can be addressed to the sender.
  bool Named() const;
  // The path, "@name" for an abstract address, or "<nil>" for a socket without a name.
  std::string Name() const;

  // A peer at a filesystem path, without credentials (for replies in tests and tools).
  static Peer AtPath(std::string_view path);
};

}  // namespace server::socket
