#pragma once
// Test clients of the daemon's datagram socket, and small file helpers for tests.
// DatagramClient owns one socket, bound to a path (so replies can reach it) or unnamed; it
// removes its path when destroyed. Use it from one thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace testsupport {

class DatagramClient {
 public:
  // Binds to `path`; an empty path leaves the socket without a name. Aborts the test process
  // when the socket cannot be made (a broken test machine, not a test result).
  explicit DatagramClient(std::string path = "");
  ~DatagramClient();
  DatagramClient(DatagramClient&&) = default;

  // Sends `bytes` as one datagram to `to`. Returns 0, or the errno of the failed send.
  int SendTo(const std::string& to, std::string_view bytes);
  // Connects the socket to `to`, after which Send needs no address. Returns 0 or errno.
  int Connect(const std::string& to);
  int Send(std::string_view bytes);
  // One datagram, or nothing when none arrives within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // One whole reply frame: joins datagrams until the 4-byte length and that many bytes are in;
  // returns the JSON after the length, or nothing on timeout.
  std::optional<std::string> ReceiveReply(std::chrono::milliseconds timeout);

  const std::string& Path() const { return path; }
  int Fd() const { return fd.get(); }

 private:
  std::string path;
  util::Fd fd;
};

// Whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Polls `done` every 10 ms until it returns true or `timeout` passes.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

// A fresh directory under /tmp (mode 0755, so that other users can reach sockets in it),
// removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qortest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace testsupport
