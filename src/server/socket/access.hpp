#pragma once
// AccessPolicy decides who may query and read or change the rotation settings: root, the
// daemon's own user, and members of the admin group. Membership is the sender's primary gid
// from its credentials, or the group list of the sender's user in the group database; the
// database answer does not depend on the sender still running or on its pid not being reused.
// Built once before the read loop; Allowed is safe from any thread.

#include <sys/types.h>

#include <optional>
#include <string>

#include "server/socket/peer.hpp"
#include "util/result.hpp"

namespace server::socket {

class AccessPolicy {
 public:
  AccessPolicy();  // root and the daemon's user only

  // Resolves `adminGroup` to its gid; "" means no group. Fails when the group is unknown.
  static util::Result<AccessPolicy> Make(const std::string& adminGroup);

  // False for a peer without credentials.
  bool Allowed(const Peer& peer) const;

 private:
  bool inAdminGroup(uid_t uid, gid_t gid) const;

  uid_t self;
  std::optional<gid_t> adminGid;
};

}  // namespace server::socket
