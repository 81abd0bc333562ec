// Intake speed: insert frames per second taken from the socket into the cache queue by the
// datagram server, beside a bare loop that only receives the same datagrams, in the same run.
// Senders reuse one connected socket each and block when the receive queue is full, so nothing
// may be lost. Prints one line per case; exits 1 if any entry was lost.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "server/socket/frame.hpp"
#include "server/socket/unixgramserver.hpp"
#include "util/fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using server::socket::kInsert;
using server::socket::RequestFrame;

constexpr size_t kFrameSize = 450;
constexpr int kPerSender = 100000;

std::string insertFrame() {
  std::string json =
      R"({"subject":"alice","subject_attr":"uid=1000","object":"/etc/passwd","object_attr":"file",)"
      R"("detail":"","result":0,"level":6,"type":2,"product":1,"mtype":3,"stype":4,"reservation":""})";
  size_t pad = kFrameSize - server::socket::kHeaderSize - json.size();
  json.insert(json.find(R"("detail":"")") + 10, std::string(pad, 'd'));
  return RequestFrame(kInsert, json);
}

sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// Each sender connects once and sends `count` frames; returns how many sends failed.
int sendAll(const std::string& path, int senders, int count) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const std::string frame = insertFrame();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      util::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un a = unixAddr(path);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failed += count;
        return;
      }
      for (int i = 0; i < count; ++i)
        if (::send(fd.get(), frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
          ++failed;
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

struct Figure {
  double perSecond;
  double cpuMicros;  // CPU time of the whole process (senders included) per datagram
  long lost;
};

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Receives until `total` datagrams came in, each into a fresh buffer as the server does.
Figure bareLoop(const std::string& dir, int senders) {
  std::string path = dir + "/bare.sock";
  util::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = unixAddr(path);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const long total = static_cast<long>(senders) * kPerSender;
  auto start = Clock::now();
  double cpuStart = cpuSeconds();
  std::thread producer([&] { sendAll(path, senders, kPerSender); });
  long got = 0;
  while (got < total) {
    std::unique_ptr<char[]> buf(new char[server::socket::kReadBufferSize]);
    if (::recv(fd.get(), buf.get(), server::socket::kReadBufferSize, 0) > 0) ++got;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  producer.join();
  double cpu = cpuSeconds() - cpuStart;
  ::unlink(path.c_str());
  return {got / secs, cpu * 1e6 / got, total - got};
}

// The datagram server in-process with a consumer draining the queue, as the cache worker does.
Figure intake(const std::string& dir, int senders) {
  cache::CacheQueue queue(2000);
  config::ServerSettings settings;
  settings.Address = dir + "/intake.sock";
  settings.GoProcess = 800;
  server::socket::UnixGramSocketServer srv(settings, queue);
  std::thread serverTask([&] { (void)srv.Run(); });
  while (::access(settings.Address.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const long total = static_cast<long>(senders) * kPerSender;
  std::atomic<long> consumed{0};
  std::stop_source stop;
  std::thread consumer([&] {
    std::vector<model::EntryPtr> batch;
    while (!stop.stop_requested()) {
      queue.PopSome(batch, 1000, Clock::now() + std::chrono::milliseconds(50), stop.get_token(), 1000);
      consumed += static_cast<long>(batch.size());
      batch.clear();
    }
  });
  auto start = Clock::now();
  double cpuStart = cpuSeconds();
  int failed = sendAll(settings.Address, senders, kPerSender);
  // Wait for the last entries; give up after a quiet second.
  long seen = -1;
  auto lastChange = Clock::now();
  while (consumed < total - failed && Clock::now() - lastChange < std::chrono::seconds(1)) {
    if (consumed != seen) seen = consumed, lastChange = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  (void)srv.Stop();
  serverTask.join();
  stop.request_stop();
  consumer.join();
  return {consumed / secs, cpu * 1e6 / static_cast<double>(consumed), total - consumed};
}

}  // namespace

int main() {
  char templ[] = "/tmp/qorbench.XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 2;
  const std::string dir = templ;
  bool lostAny = false;
  std::printf("intake of %zu-byte insert frames, %d per sender\n", kFrameSize, kPerSender);
  for (const char* level : {"info", "warning"}) {
    // The daemon logs one info line per insert; "warning" shows the intake without it.
    if (!logger::Init(dir + "/bench.log", level)) return 2;
    for (int senders : {1, 2}) {
      Figure bare = bareLoop(dir, senders);
      Figure in = intake(dir, senders);
      lostAny = lostAny || in.lost != 0 || bare.lost != 0;
      std::printf(
          "log %-7s senders %d: intake %8.0f/s  bare receive %8.0f/s  ratio %5.1f%%  "
          "cpu per datagram %5.2f us / %5.2f us  lost %ld\n",
          level, senders, in.perSecond, bare.perSecond, 100.0 * in.perSecond / bare.perSecond,
          in.cpuMicros, bare.cpuMicros, in.lost);
    }
    ::unlink((dir + "/bench.log").c_str());
  }
  ::rmdir(dir.c_str());
  return lostAny ? 1 : 0;
}
