/*
 * Gives tests a Unix datagram endpoint for talking to the daemon, plus a scratch directory and a
 * whole-file reader. DatagramClient opens its socket in the constructor and, given a path, binds
 * it there so that replies can come back; the destructor removes that path. Either SendTo
 * addresses each datagram, or Connect fixes the peer once for Send. ReceiveReply calls Receive
 * repeatedly until a length-prefixed frame is complete. Setup failures abort the process instead
 * of returning an error.
 */
#include "tests/support/datagram_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// Copies at most sizeof(sun_path) - 1 bytes, so the zero-initialised address always keeps a
// terminating byte.
sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test support: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

DatagramClient::DatagramClient(std::string p) : path(std::move(p)) {
  fd = util::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) broken("socket");
  if (path.empty()) return;
  ::unlink(path.c_str());
  // The unlink just before clears a file left at the path by an earlier run, which bind would
  // otherwise reject.
  sockaddr_un a = unixAddr(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) broken("bind");
}

DatagramClient::~DatagramClient() {
  if (fd.valid() && !path.empty()) ::unlink(path.c_str());
}

int DatagramClient::SendTo(const std::string& to, std::string_view bytes) {
  sockaddr_un a = unixAddr(to);
  // MSG_NOSIGNAL makes a failed send return an errno instead of raising SIGPIPE.
  if (::sendto(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
               sizeof a) < 0)
    return errno;
  return 0;
}

int DatagramClient::Connect(const std::string& to) {
  sockaddr_un a = unixAddr(to);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int DatagramClient::Send(std::string_view bytes) {
  return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 ? errno : 0;
}

std::optional<std::string> DatagramClient::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::string buf(70000, '\0');
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> DatagramClient::ReceiveReply(std::chrono::milliseconds timeout) {
  std::string frame;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Example: the header 00 00 00 05 gives len 5, so the frame is complete at 9 bytes; substr
    // keeps only those five payload bytes and drops anything after them.
    if (frame.size() >= 4) {
      auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])); };
      size_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      if (frame.size() >= 4 + len) return frame.substr(4, len);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Receive gets only the time still left, so all the datagrams of one reply share a single
    // overall deadline.
    if (left.count() <= 0) return std::nullopt;
    auto piece = Receive(left);
    if (!piece) return std::nullopt;
    frame += *piece;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) broken("mkdtemp");
  ::chmod(templ.c_str(), 0755);
  path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
