#pragma once
// Helpers for tests that catch what the client sends to the daemon's fixed socket path.

#include <optional>
#include <string>

namespace clienttest {

// Moves this process into a private mount namespace with a fresh tmpfs on /tmp, once, so the
// fixed socket path is this test's alone even while a real daemon runs. Call it before any
// thread starts. Returns an empty text on success, else why it could not (tests then skip).
const std::string& PrivateTmp();

// A datagram socket bound at the daemon's path, standing in for the daemon. Closes and
// removes the path when destroyed.
class CaptureSocket {
 public:
  CaptureSocket();  // check Fd() >= 0
  ~CaptureSocket();
  CaptureSocket(const CaptureSocket&) = delete;
  CaptureSocket& operator=(const CaptureSocket&) = delete;

  int Fd() const { return fd; }
  // Closes the socket but leaves its file: sends then meet a socket with nobody behind it.
  void Close();
  // The next datagram, waiting for it only when `wait`. Sends on a Unix socket are
  // synchronous, so what a finished call sent is already queued.
  std::optional<std::string> Take(bool wait = false);

 private:
  int fd = -1;
};

}  // namespace clienttest
