// Intake speed: insert frames per second taken from the socket into the cache queue by the
// datagram server, beside a bare loop that only receives the same datagrams, in the same run.
// Senders reuse one connected socket each and block when the receive queue is full, so nothing
// may be lost. Prints one line per case; exits 1 if any entry was lost.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "util/thread_name.hpp"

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
      util::SetThreadName("sender");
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

// Receives until `total` datagrams came in, each into a fresh buffer as the server does: one
// datagram per recv, or up to kReadBatch per recvmmsg as the server reads.
Figure bareLoop(const std::string& dir, int senders, bool batched) {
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
  constexpr size_t kBatch = server::socket::kReadBatch;
  std::unique_ptr<char[]> bufs[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  while (got < total) {
    if (!batched) {
      std::unique_ptr<char[]> buf(new char[server::socket::kReadBufferSize]);
      if (::recv(fd.get(), buf.get(), server::socket::kReadBufferSize, 0) > 0) ++got;
      continue;
    }
    for (size_t i = 0; i < kBatch; ++i) {
      if (!bufs[i]) bufs[i].reset(new char[server::socket::kReadBufferSize]);
      iov[i] = {bufs[i].get(), server::socket::kReadBufferSize};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd.get(), msgs, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) bufs[i].reset();  // handed on, as the server does
    if (n > 0) got += n;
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
  std::thread serverTask([&] {
    util::SetThreadName("qor-server");
    (void)srv.Run();
  });
  while (::access(settings.Address.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const long total = static_cast<long>(senders) * kPerSender;
  std::atomic<long> consumed{0};
  std::stop_source stop;
  std::thread consumer([&] {
    util::SetThreadName("qor-cache");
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Usage: bench_intake [LEVEL [SENDERS]] [--rounds N]. Each case alternates the bare loops and
// the intake N times (default 3) and prints the medians: scheduling on a small machine moves
// single runs by a factor of two.
int main(int argc, char** argv) {
  std::vector<std::string> levels{"info", "warning"};
  std::vector<int> senderCounts{1, 2};
  int rounds = 3;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: bench_intake [LEVEL [SENDERS]] [--rounds N]\n");
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 0) levels = {positional[0]};
  if (positional.size() > 1) senderCounts = {std::max(1, std::atoi(positional[1].c_str()))};
  char templ[] = "/tmp/qorbench.XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 2;
  const std::string dir = templ;
  bool lostAny = false;
  std::printf("intake of %zu-byte insert frames, %d per sender, median of %d rounds\n", kFrameSize,
              kPerSender, rounds);
  std::printf("bare: one recv per datagram / one recvmmsg per %zu; the ratio is against the "
              "faster\n",
              server::socket::kReadBatch);
  for (const std::string& level : levels) {
    // The daemon logs one info line per insert; "warning" shows the intake without it.
    if (!logger::Init(dir + "/bench.log", level)) return 2;
    for (int senders : senderCounts) {
      std::vector<double> bare1, bareN, in, inCpu, bareCpu;
      long lost = 0;
      for (int r = 0; r < rounds; ++r) {
        Figure b1 = bareLoop(dir, senders, false);
        Figure bn = bareLoop(dir, senders, true);
        Figure f = intake(dir, senders);
        bare1.push_back(b1.perSecond);
        bareN.push_back(bn.perSecond);
        bareCpu.push_back(std::min(b1.cpuMicros, bn.cpuMicros));
        in.push_back(f.perSecond);
        inCpu.push_back(f.cpuMicros);
        lost += f.lost + b1.lost + bn.lost;
      }
      lostAny = lostAny || lost != 0;
      const double bare = std::max(median(bare1), median(bareN));
      std::printf(
          "log %-7s senders %d: intake %8.0f/s  bare %8.0f/s / %8.0f/s  ratio %5.1f%%  "
          "cpu per datagram %5.2f us / %5.2f us  lost %ld\n",
          level.c_str(), senders, median(in), median(bare1), median(bareN),
          100.0 * median(in) / bare, median(inCpu), median(bareCpu), lost);
      std::fflush(stdout);
    }
    ::unlink((dir + "/bench.log").c_str());
  }
  ::rmdir(dir.c_str());
  return lostAny ? 1 : 0;
}
