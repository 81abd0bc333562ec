/*
 * PrivateTmp hides the host /tmp behind a tmpfs in a new mount namespace and binds the source and
 * build trees back in. CaptureSocket binds at the daemon's fixed path, so Take can read what the
 * client sends, one datagram per call.
 */
#include "capture.hpp"

#include <qoraudit.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace clienttest {

const std::string& PrivateTmp() {
  // The static keeps the first outcome; later calls return the same text without trying again.
  static const std::string err = []() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Making / recursively private keeps the tmpfs mounted below from propagating back to the host
    // namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("make / private: ") + std::strerror(errno);
    // The old /tmp stays reachable through this descriptor, so that a build or source tree
    // that lives under /tmp can be bound back into the new one.
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0) return std::string("open /tmp: ") + std::strerror(errno);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      close(oldTmp);
      return std::string("mount tmpfs on /tmp: ") + std::strerror(errno);
    }
    std::string bindErr;
    for (const char* tree : {QOR_SOURCE_DIR, QOR_BINARY_DIR}) {
      std::string_view path(tree);
      // Only trees under /tmp/ are hidden by the new tmpfs.
      if (path.substr(0, 5) != "/tmp/") continue;
      // Bind back the top directory under /tmp that holds the tree.
      std::string top(path.substr(0, path.find('/', 5)));
      // For /tmp/build/x, top is /tmp/build and from is /proc/self/fd/N/build, the old directory
      // reached through the descriptor.
      std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + top.substr(4);
      // EEXIST is accepted, since both trees may share one top directory.
      if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) {
        bindErr = "mkdir " + top + ": " + std::strerror(errno);
        break;
      }
      if (mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        bindErr = "bind " + top + ": " + std::strerror(errno);
        break;
      }
    }
    close(oldTmp);
    return bindErr;
  }();
  return err;
}

CaptureSocket::CaptureSocket() {
  ::unlink(QOR_AUDIT_SOCKET_PATH);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, QOR_AUDIT_SOCKET_PATH);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return;
  }
  fd = s;
}

CaptureSocket::~CaptureSocket() {
  Close();
  ::unlink(QOR_AUDIT_SOCKET_PATH);
}

void CaptureSocket::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::optional<std::string> CaptureSocket::Take(bool wait) {
  std::string buf(70000, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
  // An empty queue without wait, or a closed socket, makes recv fail, and both give nullopt.
  if (n < 0) return std::nullopt;
  buf.resize(n);
  return buf;
}

}  // namespace clienttest
