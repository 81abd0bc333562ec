#include "server/socket/unixgramserver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "logger/logger.hpp"
#include "model/json.hpp"
#include "server/socket/frame.hpp"

namespace server::socket {
namespace {

// A reply to a client that does not read its socket must not hold a request task forever.
constexpr timeval kSendTimeout{10, 0};

constexpr const char* kQueryRefused = "查询日志失败：permission denied";
constexpr const char* kRotateRefused = "查询转储配置失败：permission denied";

// Takes the sender's credentials from the control data; closes any descriptors a sender
// passed, which the daemon never uses.
void readControl(msghdr& msg, Peer& peer) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      peer.hasCred = true;
      peer.uid = cred.uid;
      peer.gid = cred.gid;
      peer.pid = cred.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
}

}  // namespace

UnixGramSocketServer::UnixGramSocketServer(const config::ServerSettings& settings,
                                           cache::CacheQueue& queue, std::string network)
    : network(std::move(network)),
      addr(settings.Address),
      goProcess(settings.GoProcess),
      adminGroup(settings.AdminGroup),
      queue(queue),
      requests(static_cast<size_t>(std::max<int64_t>(settings.GoProcess, 1))),
      replies(std::numeric_limits<size_t>::max()) {}

UnixGramSocketServer::~UnixGramSocketServer() {
  bool serving;
  {
    std::lock_guard lock(mu);
    serving = state == State::kServing;
  }
  if (serving) (void)Stop();
}

util::Result<util::Fd> UnixGramSocketServer::open() {
  if (network != kNetwork || addr.empty() || addr.size() >= sizeof(sockaddr_un::sun_path)) {
    util::Error err(network != kNetwork ? "unknown network " + network
                                        : "invalid socket path \"" + addr + "\"");
    LOG_ERROR("resolve unix addr [%s] err: %s", addr.c_str(), err.msg.c_str());
    return err;
  }
  Peer self = Peer::AtPath(addr);
  util::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  util::Status st;
  int one = 1;
  if (!fd.valid()) {
    st = util::ErrnoError("socket", errno);
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    // Credentials ride on every datagram from here on, before the first can arrive.
    st = util::ErrnoError("setsockopt SO_PASSCRED", errno);
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) !=
             0) {
    st = util::ErrnoError("setsockopt SO_SNDTIMEO", errno);
  } else if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&self.addr), self.addrLen) != 0) {
    st = util::ErrnoError("bind", errno);
  }
  if (!st) {
    LOG_ERROR("listen unixgram [%s] err: %s", addr.c_str(), st.error().msg.c_str());
    return st.error();
  }
  return fd;
}

util::Status UnixGramSocketServer::Run() {
  {
    std::lock_guard lock(mu);
    if (state != State::kCreated) return {};  // stopped before it ran
  }
  ::unlink(addr.c_str());  // a stale socket left by an earlier run; nothing there is fine
  auto fd = open();
  if (!fd) return fd.error();
  LOG_INFO("process [%d] bind to unixgram [%s]", static_cast<int>(::getpid()), addr.c_str());

  if (auto policy = AccessPolicy::Make(adminGroup); policy) {
    access = *policy;
  } else {
    LOG_WARN("server.admin_group [%s] err: %s, only root and the daemon's user may query",
             adminGroup.c_str(), policy.error().msg.c_str());
  }
  {
    std::lock_guard lock(mu);
    if (state != State::kCreated) {  // Stop came while the socket was being set up
      fd->reset();
      ::unlink(addr.c_str());
      state = State::kClosed;
      return {};
    }
    connFd = fd->get();
    conn = std::move(*fd);
    state = State::kServing;
  }
  ::chmod(addr.c_str(), 0666);  // every local user may send; a failure is ignored
  LOG_INFO("cache.goprocess: %lld", static_cast<long long>(goProcess));

  readLoop();

  LOG_INFO("socket closed, ready to exit");
  {
    std::lock_guard lock(mu);
    loopDone = true;
  }
  loopEnded.notify_all();
  return {};
}

void UnixGramSocketServer::readLoop() {
  const int fd = connFd.load();
  // One read takes up to kReadBatch datagrams, each into a buffer of its own, but never more
  // than there are free permits: a datagram without a permit stays in the receive queue.
  struct Slot {
    std::shared_ptr<char[]> buf;  // fresh for every datagram; moves to the task that handles it
    Peer peer;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  };
  std::array<Slot, kReadBatch> slots;
  std::array<mmsghdr, kReadBatch> msgs;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(kReadBatch);
  for (;;) {
    const size_t want = requests.AwaitPermits(kReadBatch);
    for (size_t i = 0; i < want; ++i) {
      Slot& s = slots[i];
      if (!s.buf) s.buf = std::make_shared_for_overwrite<char[]>(kReadBufferSize);
      s.peer = Peer();
      s.iov = {s.buf.get(), kReadBufferSize};
      msghdr& msg = msgs[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = &s.peer.addr;
      msg.msg_namelen = sizeof s.peer.addr;
      msg.msg_iov = &s.iov;
      msg.msg_iovlen = 1;
      msg.msg_control = s.control;
      msg.msg_controllen = sizeof s.control;
      msgs[i].msg_len = 0;
    }
    const int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want),
                               MSG_WAITFORONE | MSG_CMSG_CLOEXEC, nullptr);
    if (got < 0) {
      const int err = errno;
      LOG_DEBUG("receive message from [%s]", Peer().Name().c_str());
      if (err == EBADF || err == ENOTSOCK) break;
      LOG_ERROR("read from unixgram err: %s", std::strerror(err));
      continue;
    }
    const size_t read = static_cast<size_t>(got);
    bool ended = false;
    for (size_t i = 0; i < read; ++i) {
      Slot& s = slots[i];
      s.peer.addrLen = msgs[i].msg_hdr.msg_namelen;
      readControl(msgs[i].msg_hdr, s.peer);
      LOG_DEBUG("receive message from [%s]", s.peer.Name().c_str());
      const size_t size = msgs[i].msg_len;
      // Every datagram carries credentials; a read of nothing without them is the end of
      // file after Stop shut the socket for reading and the receive queue ran empty.
      if (size == 0 && !s.peer.hasCred) {
        ended = true;
        break;
      }
      if (size > kMaxRequestSize || size < kMinRequestSize) {
        bool tooLong = size > kMaxRequestSize;
        if (tooLong) {
          LOG_WARN("message from %s too long, drop this request", s.peer.Name().c_str());
        } else {
          LOG_WARN("message from %s too short, drop this request", s.peer.Name().c_str());
        }
        model::Response reply;
        reply.Status = tooLong ? model::kStatusTooLong : model::kStatusTooShort;
        replies.Submit([this, peer = s.peer, reply] { (void)writeResponse(peer, reply); });
        continue;  // the buffer was written into: it is not used again
      }
      tasks.emplace_back(
          [this, peer = s.peer, buf = std::move(s.buf), size] { handle(peer, buf, size); });
    }
    // Buffers that took a datagram were handed on or must not be used again.
    for (size_t i = 0; i < read; ++i) slots[i].buf.reset();
    requests.Submit(std::span(tasks));
    tasks.clear();
    if (ended) break;
  }
}

void UnixGramSocketServer::handle(const Peer& peer, const std::shared_ptr<char[]>& buf,
                                  size_t size) {
  std::string_view datagram(buf.get(), size);
  std::string_view payload = datagram.substr(kHeaderSize);
  switch (static_cast<uint8_t>(datagram[0])) {
    case kInsert:
      LOG_INFO("[%s] got insert request", peer.Name().c_str());
      (void)handleInsert(peer, payload);
      break;
    case kQuery: {
      LOG_INFO("[%s] got query request", peer.Name().c_str());
      if (permitted(peer, "query")) {
        (void)handleQuery(peer, payload);
        break;
      }
      model::QueryResponse reply;
      reply.Status = model::kStatusFailed;
      reply.Msg = kQueryRefused;
      (void)writeResponse(peer, reply);
      break;
    }
    case kGetRotate:
    case kSetRotate: {
      bool get = datagram[0] == kGetRotate;
      if (get) {
        LOG_INFO("[%s] got get rotate request", peer.Name().c_str());
      } else {
        LOG_INFO("[%s] got set rotate request", peer.Name().c_str());
      }
      if (permitted(peer, get ? "get rotate" : "set rotate")) {
        (void)(get ? handleGetRotate(peer) : handleSetRotate(peer, payload));
        break;
      }
      model::Response reply;
      reply.Status = model::kStatusFailed;
      reply.Msg = kRotateRefused;
      (void)writeResponse(peer, reply);
      break;
    }
    default:  // unknown type: dropped without a word
      break;
  }
}

bool UnixGramSocketServer::permitted(const Peer& peer, const char* what) const {
  if (access.Allowed(peer)) return true;
  LOG_WARN("refuse %s request from [%s] uid %lld pid %d: permission denied", what,
           peer.Name().c_str(), peer.hasCred ? static_cast<long long>(peer.uid) : -1LL,
           static_cast<int>(peer.pid));
  return false;
}

util::Status UnixGramSocketServer::writeResponse(const Peer& peer, const model::Response& reply) {
  return writeJson(peer, model::Encode(reply));
}

util::Status UnixGramSocketServer::writeResponse(const Peer& peer,
                                                 const model::QueryResponse& reply) {
  return writeJson(peer, model::Encode(reply));
}

util::Status UnixGramSocketServer::writeJson(const Peer& peer,
                                             const util::Result<std::string>& json) {
  if (!json) {
    LOG_ERROR("marshal socket json response error: %s", json.error().msg.c_str());
    return json.error();
  }
  const std::string frame = ReplyFrame(*json);
  const int fd = connFd.load();
  size_t off = 0;
  while (off < frame.size()) {
    size_t len = std::min(kMaxReplyDatagram, frame.size() - off);
    util::Status st;
    ssize_t sent = -1;
    if (!peer.Named()) {
      st = util::Error("missing address");
    } else if (fd < 0) {
      st = util::Error("use of closed socket");
    } else {
      do {
        sent = ::sendto(fd, frame.data() + off, len, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&peer.addr), peer.addrLen);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0) st = util::ErrnoError("sendto", errno);
    }
    if (!st) {
      LOG_ERROR("write response to unix %s error: %s", peer.Name().c_str(), st.error().msg.c_str());
      return st;
    }
    off += static_cast<size_t>(sent);
  }
  return {};
}

util::Status UnixGramSocketServer::Stop() {
  LOG_INFO("unixgram socket server stop, remove %s", addr.c_str());
  State before;
  {
    std::lock_guard lock(mu);
    before = state;
    if (state == State::kCreated || state == State::kServing) state = State::kStopping;
  }
  // The path goes first, so that new sends by path fail at once.
  ::unlink(addr.c_str());
  if (before != State::kServing) return {};  // never opened, or already stopping

  // Refuse new datagrams, connected senders included. What the kernel has already queued
  // stays readable: the read loop dispatches it as usual and ends at the end of file.
  if (::shutdown(connFd.load(), SHUT_RD) != 0) {
    LOG_ERROR("shutdown unixgram socket err: %s", std::strerror(errno));
  }
  {
    std::unique_lock lock(mu);
    loopEnded.wait(lock, [&] { return loopDone; });
  }
  // Every task in flight finishes: inserts reach the queue (each bounded by its push wait),
  // replies go out on the still open socket.
  requests.Wait();
  replies.Wait();

  int rc;
  int closeErr = 0;
  {
    std::lock_guard lock(mu);
    connFd = -1;
    rc = conn.reset();
    if (rc != 0) closeErr = errno;
    state = State::kClosed;
  }
  if (rc != 0) return util::ErrnoError("close unixgram socket", closeErr);
  return {};
}

}  // namespace server::socket
