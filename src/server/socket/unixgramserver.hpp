#pragma once
// UnixGramSocketServer owns the daemon's datagram socket. Run binds it and runs the read loop
// in the calling thread (the server task); each accepted datagram is handled in a request task
// that holds a permit of a pool of cache.goprocess permits (one read takes up to kReadBatch
// datagrams, never more than there are free permits); replies go out through
// writeResponse. Stop is called once from the stop sequence, possibly while Run is blocked:
// it removes the path, refuses new datagrams, lets the read loop dispatch everything the
// kernel already accepted, waits for every request and reply task, then closes the socket.
// The queue must outlive the server.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "model/records.hpp"
#include "server/socket/access.hpp"
#include "server/socket/peer.hpp"
#include "server/socket/taskpool.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace server::socket {

inline constexpr const char* kNetwork = "unixgram";
// Datagrams taken from the socket by one read at most.
inline constexpr size_t kReadBatch = 16;

class UnixGramSocketServer {
 public:
  // The socket is not opened here. `network` must be "unixgram" for Run to succeed.
  UnixGramSocketServer(const config::ServerSettings& settings, cache::CacheQueue& queue,
                       std::string network = kNetwork);
  ~UnixGramSocketServer();  // stops the server if Run started it and Stop was not called
  UnixGramSocketServer(const UnixGramSocketServer&) = delete;
  UnixGramSocketServer& operator=(const UnixGramSocketServer&) = delete;

  // Sets up the socket and runs the read loop until Stop. Returns the set-up error, or none
  // once the loop has ended. Called once.
  util::Status Run();
  // Returns the result of closing the socket (none when it was never opened). Called once.
  util::Status Stop();

  // Encodes `reply` as JSON, frames it and sends it to `peer`, in pieces of at most 64 KiB.
  // Logs and returns the error when encoding or sending fails. Safe from any request task.
  util::Status writeResponse(const Peer& peer, const model::Response& reply);
  util::Status writeResponse(const Peer& peer, const model::QueryResponse& reply);

  const std::string& Address() const { return addr; }
  // Threads of the request pool now.
  size_t RequestThreads() const { return requests.Threads(); }

 private:
  enum class State { kCreated, kServing, kStopping, kClosed };

  util::Result<util::Fd> open();
  void readLoop();
  // `buf` holds the datagram's `size` bytes; it is freed with the task.
  void handle(const Peer& peer, const std::shared_ptr<char[]>& buf, size_t size);
  // False (with a warning naming the sender) when `peer` may not send a `what` request.
  bool permitted(const Peer& peer, const char* what) const;
  util::Status writeJson(const Peer& peer, const util::Result<std::string>& json);

  // The handlers, one file each. Their results are for tests; handle ignores them.
  util::Status handleInsert(const Peer& peer, std::string_view payload);
  util::Status handleQuery(const Peer& peer, std::string_view payload);
  util::Status handleGetRotate(const Peer& peer);
  util::Status handleSetRotate(const Peer& peer, std::string_view payload);

  const std::string network;
  const std::string addr;
  const int64_t goProcess;
  const std::string adminGroup;
  cache::CacheQueue& queue;
  AccessPolicy access;  // set by Run before the read loop starts

  std::mutex mu;
  std::condition_variable loopEnded;
  State state = State::kCreated;  // guarded by mu
  bool loopDone = false;          // guarded by mu
  util::Fd conn;                  // guarded by mu; closed only after every task has finished
  std::atomic<int> connFd{-1};    // the open socket for replies, -1 when closed

  TaskPool requests;  // the permit pool: request tasks
  TaskPool replies;   // replies to over-long and over-short datagrams; no permit
};

}  // namespace server::socket
