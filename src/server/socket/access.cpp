/*
 * Resolves the admin group name to a gid once, then judges each peer: root and the daemon's
 * effective uid pass, others only through the admin gid as their primary group or in their user's
 * group list.
 */
#include "server/socket/access.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace server::socket {

AccessPolicy::AccessPolicy() : self(::geteuid()) {}

util::Result<AccessPolicy> AccessPolicy::Make(const std::string& adminGroup) {
  AccessPolicy policy;
  if (adminGroup.empty()) return policy;
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  // getgrnam_r returns ERANGE while buf is too small; the buffer doubles (4096, 8192, …) until the
  // entry fits.
  while ((rc = ::getgrnam_r(adminGroup.c_str(), &grp, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return util::ErrnoError("look up group " + adminGroup, rc);
  if (found == nullptr) return util::Error("no group named " + adminGroup);
  policy.adminGid = grp.gr_gid;
  return policy;
}

bool AccessPolicy::Allowed(const Peer& peer) const {
  if (!peer.hasCred) return false;
  if (peer.uid == 0 || peer.uid == self) return true;
  return adminGid && inAdminGroup(peer.uid, peer.gid);
}

bool AccessPolicy::inAdminGroup(uid_t uid, gid_t gid) const {
  if (gid == *adminGid) return true;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) return false;
  std::vector<gid_t> groups(32);
  int n = static_cast<int>(groups.size());
  // getgrouplist returns -1 and sets n to the needed count when the array is short.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) == -1) {
    // If n did not grow past the array, the failure has another cause and the peer is refused.
    if (n <= static_cast<int>(groups.size())) return false;  // not a size problem
    groups.resize(n);
  }
  // Only the first n entries were filled.
  return std::find(groups.begin(), groups.begin() + n, *adminGid) != groups.begin() + n;
}

}  // namespace server::socket
