// qorauditd: takes audit entries from the datagram socket, queues them and writes them to the
// database in batches. No arguments; all settings come from /etc/qor/qorauditd/qorauditd.toml.
// A start-up failure prints one line on stderr and exits with 2; an orderly stop exits with 0.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "routines/routine.hpp"
#include "server/server.hpp"
#include "stor/stor.hpp"
#include "util/fd.hpp"
#include "util/thread_name.hpp"

namespace {

constexpr int64_t kMinQueueSize = 2000;

[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::exit(2);
}

// Storage needs its settings before the queue size is settled and the rest is read.
config::DbSettings dbSettings(const config::Store& store) {
  return {store.GetString("db.type"), store.GetString("db.addr"), store.GetString("db.user"),
          store.GetString("db.passwd")};
}
config::SyslogSettings syslogSettings(const config::Store& store) {
  return {store.GetBool("syslog.enable"), store.GetString("syslog.network"),
          store.GetString("syslog.addr")};
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

int main() {
  config::Store& store = config::Global();

  // The configuration comes first; without it there is nothing to log to.
  if (auto st = store.Load(config::kConfigDir, config::kConfigName, config::kConfigType); !st)
    fatal("load config err: %s", st.error().msg.c_str());

  // A log file that cannot be opened is not fatal: lines then go to stderr.
  (void)logger::Init(store.GetString("server.logfile"), store.GetString("server.loglevel"));

  // SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits the mask
  // and the signals only arrive through the signalfd below. A second signal during the stop
  // stays pending and is dropped at exit.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  util::Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals.valid()) fatal("signalfd err: %s", std::strerror(errno));

  // Storage: the active back end and the syslog mirror.
  if (auto st = stor::Init(dbSettings(store), syslogSettings(store)); !st)
    fatal("stor init err: %s", st.error().msg.c_str());
  LOG_INFO("stor init success, use: %s", store.GetString("db.type").c_str());

  // The queue holds at least 2000 entries.
  int64_t maxCount = store.GetInt("cache.maxcount");
  if (maxCount >= kMinQueueSize) {
    LOG_INFO("cache.maxcount: %lld", static_cast<long long>(maxCount));
  } else {
    LOG_INFO("cache.maxcount=%lld less then 2000, use 2000 as default",
             static_cast<long long>(maxCount));
    store.Set("cache.maxcount", kMinQueueSize);
  }

  // From here on the settings are plain values; out-of-range ones stop the start.
  auto read = config::ReadSettings(store);
  if (!read) fatal("read settings err: %s", read.error().msg.c_str());
  config::Settings settings = std::move(read.value());

  // A batch larger than one INSERT can carry would fail on every flush.
  const stor::DB& db = *stor::Active();
  if (settings.Cache.BatchSize > db.MaxBatchSize()) {
    LOG_WARN("cache.batch_size %lld is more than one statement can carry on %s, use %lld",
             static_cast<long long>(settings.Cache.BatchSize), std::string(db.DriverName()).c_str(),
             static_cast<long long>(db.MaxBatchSize()));
    settings.Cache.BatchSize = db.MaxBatchSize();
  }

  cache::CacheQueue queue(static_cast<size_t>(settings.Cache.MaxCount));

  // The cache worker (and later the rotation worker) drain the queue into storage.
  routines::Routine routine(queue, settings.Cache, settings.Rotate);
  routine.Run();

  // The server task posts its end through an eventfd so that one poll sees either cause.
  util::Fd serverDone(::eventfd(0, EFD_CLOEXEC));
  if (!serverDone.valid()) fatal("eventfd err: %s", std::strerror(errno));
  server::Server srv = server::New(settings.Server, queue);
  std::thread serverTask([&] {
    util::SetThreadName("qor-server");
    if (auto st = srv.UnixSocket->Run(); !st)
      LOG_ERROR("server run err: %s", st.error().msg.c_str());
    uint64_t one = 1;
    (void)!::write(serverDone.get(), &one, sizeof one);
  });

  // Wait for the first of a stop signal and the server's end.
  pollfd fds[2] = {{signals.get(), POLLIN, 0}, {serverDone.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n > 0 || errno != EINTR) break;
  }
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info{};
    if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      LOG_INFO("recv signal [%s], stopping...", signalName(static_cast<int>(info.ssi_signo)));
  }

  LOG_INFO("========== qoraudit stopping ==========");
  // The server dispatches every datagram already accepted and waits for its tasks, so all
  // inserts are in the queue before the cache worker drains it.
  (void)srv.UnixSocket->Stop();
  serverTask.join();
  routine.Stop();
  return 0;
}
