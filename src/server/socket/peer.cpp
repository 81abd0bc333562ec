/*
 * Reads and builds sockaddr_un peers; the address length tells unnamed, abstract and filesystem
 * addresses apart.
 */
#include "server/socket/peer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace server::socket {
namespace {
constexpr socklen_t kPathOffset = offsetof(sockaddr_un, sun_path);
}

bool Peer::Named() const { return addrLen > kPathOffset; }

std::string Peer::Name() const {
  if (!Named()) return "<nil>";
  // Bytes past the start of sun_path, capped at the array; an abstract name keeps all its bytes, a
  // path stops at its first NUL.
  size_t len = std::min<size_t>(addrLen - kPathOffset, sizeof(addr.sun_path));
  const char* p = addr.sun_path;
  if (p[0] == '\0') return "@" + std::string(p + 1, len - 1);  // abstract namespace
  return std::string(p, strnlen(p, len));
}

Peer Peer::AtPath(std::string_view path) {
  Peer peer;
  peer.addr.sun_family = AF_UNIX;
  size_t len = std::min(path.size(), sizeof(peer.addr.sun_path) - 1);
  std::memcpy(peer.addr.sun_path, path.data(), len);
  // The length counts the terminating NUL, which the zeroed addr already holds since len is at
  // most sizeof(sun_path) - 1.
  peer.addrLen = static_cast<socklen_t>(kPathOffset + len + 1);
  return peer;
}

}  // namespace server::socket
