// End-to-end load benchmark: K threads send entries through libqoraudit to a real qorauditd,
// and the run ends when every entry is in the database. Prints, per engine, entries per second,
// entries lost, the drain time from the last send until the last entry is stored, the daemon's
// peak resident memory and its CPU seconds per 100,000 entries, the CPU seconds per 100,000
// entries of the sender threads and of the MariaDB server, and how busy the processors were
// with the three; and the bare ceiling: the same frames on the same threads, sent to a receiver
// that only reads them.
//
// The bench moves into a private mount namespace with a fresh tmpfs on /tmp, so the fixed
// socket path belongs to it alone, and runs its own daemon (configuration bound over
// /etc/qor/qorauditd by the test harness) and its own MariaDB. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbprobe.hpp"
#include "tests/support/daemon_harness.hpp"
#include "util/fd.hpp"
#include "workload.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using e2e::Clock;

constexpr char kUsage[] =
    "usage: e2e_bench [--entries N] [--threads K] [--engines sqlite,mariadb] [--workdir DIR]\n"
    "  --entries N    entries per run (default 1000000)\n"
    "  --threads K    sender threads (default 4)\n"
    "  --engines L    engines to run, comma-separated (default sqlite,mariadb)\n"
    "  --workdir DIR  database files and the MariaDB server (default: in the build tree)\n";

// How long the stored count may stand still before the run counts the rest as lost: longer
// than the daemon's 10-second wait for queue room plus its flush tick and insert retries.
constexpr auto kStallLimit = 40s;
constexpr size_t kPoolSize = 1024;

struct Options {
  int64_t Entries = 1'000'000;
  int Threads = 4;
  std::vector<std::string> Engines{"sqlite", "mariadb"};
  std::string WorkDir = QOR_BINARY_DIR "/bench-e2e";
};

// One line of the result table.
struct Phase {
  std::string Name;
  double PerSecond = 0;
  int64_t Lost = 0;
  int64_t FailedSends = 0;
  double DrainMs = -1;       // -1: not applicable
  double PeakRssMiB = -1;    // -1: not applicable
  double CpuPer100k = -1;    // -1: not applicable
  double SenderCpuPer100k = -1;  // this process: the sender threads (and the progress probe)
  double DbCpuPer100k = -1;      // the MariaDB server
  double BusyShare = -1;  // CPU of daemon, senders and database server over all processors' time
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "e2e_bench: %s\n", msg.c_str());
  std::exit(2);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<int64_t> parseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 == argc) die(std::string(a) + " needs a value\n" + kUsage);
    std::string_view v = argv[++i];
    if (a == "--entries" && parseCount(v)) {
      o.Entries = *parseCount(v);
    } else if (a == "--threads" && parseCount(v) && *parseCount(v) <= 256) {
      o.Threads = static_cast<int>(*parseCount(v));
    } else if (a == "--workdir") {
      o.WorkDir = v;
    } else if (a == "--engines") {
      o.Engines.clear();
      std::stringstream ss{std::string(v)};
      for (std::string e; std::getline(ss, e, ',');) {
        if (e != "sqlite" && e != "mariadb") die("unknown engine '" + e + "'");
        o.Engines.push_back(e);
      }
    } else {
      die("bad option " + std::string(a) + " " + std::string(v) + "\n" + kUsage);
    }
  }
  return o;
}

// Runs argv (no shell) with stdin from `input` when given and stdout discarded, so the
// table stays readable; returns its exit status.
int runTool(const std::vector<std::string>& argv, const std::string& input = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// A private mount namespace with a fresh tmpfs on /tmp: the fixed socket path is ours.
void privateTmp() {
  if (unshare(CLONE_NEWNS) != 0) die(std::string("unshare: ") + std::strerror(errno));
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die(std::string("make / private: ") + std::strerror(errno));
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    die(std::string("mount tmpfs on /tmp: ") + std::strerror(errno));
}

// A datagram socket bound at the daemon's path, with a large receive buffer.
int bindReader() {
  ::unlink(QOR_AUDIT_SOCKET_PATH);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, QOR_AUDIT_SOCKET_PATH);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die(std::string("bind " QOR_AUDIT_SOCKET_PATH ": ") + std::strerror(errno));
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// The library's frame of every pool entry, caught at the daemon's path.
std::vector<std::string> captureFrames(const std::vector<qor_audit_entry>& pool) {
  util::Fd reader(bindReader());
  std::vector<std::string> frames;
  std::string buf(70000, '\0');
  for (const auto& e : pool) {
    if (int rc = qor_audit_write(nullptr, &e); rc != 0)
      die("qor_audit_write while capturing frames: " + std::to_string(rc));
    ssize_t n = recv(reader.get(), buf.data(), buf.size(), 0);
    if (n < 5) die("short frame while capturing frames");
    frames.emplace_back(buf.data(), n);
  }
  ::unlink(QOR_AUDIT_SOCKET_PATH);
  return frames;
}

// User plus system CPU seconds of this process so far.
double ownCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds as a share of all processors' time over `elapsed`.
double busyShare(double cpu, Clock::duration elapsed) {
  return cpu / (seconds(elapsed) * static_cast<double>(std::thread::hardware_concurrency()));
}

// The transport ceiling: the same frames sent bare to a receiver that only reads them.
Phase runCeiling(const std::vector<std::string>& frames, const Options& o) {
  util::Fd reader(bindReader());
  std::atomic<int64_t> expected{o.Entries};
  std::atomic<bool> sendersDone{false};
  int64_t received = 0;
  Clock::time_point lastRead;
  // A plain blocking read with a one-second limit: one system call per datagram, as cheap as
  // a receiver can be.
  timeval second{1, 0};
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  std::thread readerThread([&] {
    std::string buf(16385, '\0');
    while (received < expected) {
      if (recv(reader.get(), buf.data(), buf.size(), 0) > 0) {
        ++received;
        lastRead = Clock::now();
      } else if (sendersDone) {
        break;  // a second of silence after the senders ended: nothing more
      }
    }
  });
  const double cpuBefore = ownCpuSeconds();
  e2e::SendResult s = e2e::SendFrames(frames, o.Entries, o.Threads);
  expected = o.Entries - s.Failed;
  sendersDone = true;
  readerThread.join();
  ::unlink(QOR_AUDIT_SOCKET_PATH);

  Phase ph{"ceiling"};
  ph.PerSecond = received / seconds(lastRead - s.Start);
  ph.FailedSends = s.Failed;
  ph.Lost = o.Entries - received;
  // The senders and the bare reader: all of this process.
  const double cpu = ownCpuSeconds() - cpuBefore;
  ph.SenderCpuPer100k = received ? cpu / received * 100'000 : -1;
  ph.BusyShare = busyShare(cpu, lastRead - s.Start);
  return ph;
}

// VmHWM of `pid` in MiB.
double peakRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

// User plus system CPU seconds of `pid` (all its threads) so far.
double cpuSeconds(pid_t pid) {
  std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)  // fields 14 and 15: utime, stime
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The private MariaDB server of tests/mariadb, stopped again when this goes out of scope.
class MariaDbServer {
 public:
  explicit MariaDbServer(std::string d) : dir(std::move(d)) {
    if (runTool({kScript, "start", dir}) != 0) die("could not start the MariaDB server");
    started = true;
    Port = std::stoi(firstLine(dir + "/port"));
    Passwd = firstLine(dir + "/passwd");
    if (runTool({"mariadb", "--no-defaults", "--socket=" + firstLine(dir + "/socket"), "-uroot"},
                QOR_SOURCE_DIR "/sql/mysql.sql") != 0)
      die("could not create the MariaDB tables");
  }
  ~MariaDbServer() {
    if (started) runTool({kScript, "stop", dir});
  }
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  int Port = 0;
  std::string Passwd;
  pid_t Pid() const { return static_cast<pid_t>(std::stol(firstLine(dir + "/mysqld.pid"))); }

 private:
  static constexpr const char* kScript = QOR_SOURCE_DIR "/tests/mariadb/mariadb-server.sh";
  std::string dir;
  bool started = false;
};

std::string tomlString(const std::string& s) { return "\"" + s + "\""; }

// One run against a real daemon on `engine`.
Phase runDaemon(const std::string& engine, const std::vector<qor_audit_entry>& pool,
                const Options& o) {
  const std::string dir = o.WorkDir + "/" + engine;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // The shipped configuration's cache settings; only the paths and the engine differ.
  std::map<std::string, std::optional<std::string>> settings = {
      {"server.address", tomlString(QOR_AUDIT_SOCKET_PATH)},
      {"server.loglevel", tomlString("info")},
      {"cache.interval", "10"},
      {"cache.maxcount", "1000"},
      {"cache.batch_size", "1000"},
      {"cache.goprocess", "800"},
  };
  std::optional<MariaDbServer> mariadb;
  util::Result<std::unique_ptr<e2e::DbProbe>> probe = util::Error("no engine");
  if (engine == "sqlite") {
    const std::string file = dir + "/audit.db";
    if (runTool({"sqlite3", file}, QOR_SOURCE_DIR "/sql/sqlite.sql") != 0)
      die("could not create the SQLite tables");
    settings["db.type"] = tomlString("sqlite");
    settings["db.addr"] = tomlString(file);
    probe = e2e::OpenSqliteProbe(file);
  } else {
    mariadb.emplace(dir + "/server");
    settings["db.type"] = tomlString("mysql");
    settings["db.addr"] = tomlString("127.0.0.1:" + std::to_string(mariadb->Port));
    settings["db.user"] = tomlString("qor");
    settings["db.passwd"] = tomlString(mariadb->Passwd);
    probe = e2e::OpenMariaDbProbe("127.0.0.1", mariadb->Port, "qor", mariadb->Passwd);
  }
  if (!probe) die(engine + ": " + probe.error().msg);

  testsupport::DaemonHarness daemon;
  daemon.WriteConfig(settings);
  if (!daemon.Start() || !daemon.WaitServing(30s))
    die(engine + ": the daemon did not start:\n" + daemon.Stderr() + daemon.Log());

  const double selfCpuBefore = ownCpuSeconds();
  const double dbCpuBefore = mariadb ? cpuSeconds(mariadb->Pid()) : 0;
  const double daemonCpuBefore = cpuSeconds(daemon.Pid());
  e2e::SendResult s = e2e::SendEntries(pool, o.Entries, o.Threads);

  // Wait until every entry that was handed over is stored, or the count stands still.
  const int64_t expected = o.Entries - s.Failed;
  int64_t maxId = 0;
  Clock::time_point lastChange = Clock::now();
  while (maxId < expected && Clock::now() - lastChange < kStallLimit) {
    std::this_thread::sleep_for(20ms);
    auto id = (*probe)->MaxId();
    if (!id) die(engine + ": " + id.error().msg);
    if (*id != maxId) {
      maxId = *id;
      lastChange = Clock::now();
    }
  }
  auto stored = (*probe)->Count();
  if (!stored) die(engine + ": " + stored.error().msg);

  Phase ph{engine};
  ph.PerSecond = *stored / seconds(lastChange - s.Start);
  ph.FailedSends = s.Failed;
  ph.Lost = o.Entries - *stored;
  ph.DrainMs = seconds(lastChange - s.End) * 1000;
  ph.PeakRssMiB = peakRssMiB(daemon.Pid());
  const double daemonCpu = cpuSeconds(daemon.Pid()) - daemonCpuBefore;
  const double selfCpu = ownCpuSeconds() - selfCpuBefore;
  const double dbCpu = mariadb ? cpuSeconds(mariadb->Pid()) - dbCpuBefore : 0;
  ph.CpuPer100k = *stored ? cpuSeconds(daemon.Pid()) / *stored * 100'000 : -1;
  ph.SenderCpuPer100k = *stored ? selfCpu / *stored * 100'000 : -1;
  if (mariadb) ph.DbCpuPer100k = *stored ? dbCpu / *stored * 100'000 : -1;
  ph.BusyShare = busyShare(daemonCpu + selfCpu + dbCpu, lastChange - s.Start);
  if (s.Failed)
    std::fprintf(stderr, "e2e_bench: %s: %lld sends failed, first with %d (%s)\n",
                 engine.c_str(), static_cast<long long>(s.Failed), s.FirstError,
                 std::strerror(s.FirstError));
  if (auto st = daemon.Stop(SIGTERM, 60s); !st || *st != 0)
    std::fprintf(stderr, "e2e_bench: %s: the daemon did not stop cleanly\n", engine.c_str());
  return ph;
}

std::string figure(double v, const char* fmt) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

void printPhase(const Phase& p, double ceiling) {
  std::printf("%-8s %11.0f %7.1f%% %8lld %10s %9s %10s %10s %10s %6s\n", p.Name.c_str(),
              p.PerSecond, ceiling > 0 ? 100 * p.PerSecond / ceiling : 0.0,
              static_cast<long long>(p.Lost), figure(p.DrainMs, "%.0f").c_str(),
              figure(p.PeakRssMiB, "%.1f").c_str(), figure(p.CpuPer100k, "%.2f").c_str(),
              figure(p.SenderCpuPer100k, "%.2f").c_str(), figure(p.DbCpuPer100k, "%.2f").c_str(),
              figure(p.BusyShare * 100, "%.0f%%").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // Before any thread exists: unshare refuses a multi-threaded process.
  privateTmp();
  std::filesystem::create_directories(o.WorkDir);
  signal(SIGPIPE, SIG_IGN);

  std::vector<qor_audit_entry> pool = e2e::MakePool(kPoolSize, 20261215);
  std::vector<std::string> frames = captureFrames(pool);
  size_t total = 0, smallest = SIZE_MAX, largest = 0;
  for (const auto& f : frames) {
    total += f.size();
    smallest = std::min(smallest, f.size());
    largest = std::max(largest, f.size());
  }
  std::printf("e2e: %lld entries, %d sender threads; frames %zu..%zu bytes, mean %zu\n",
              static_cast<long long>(o.Entries), o.Threads, smallest, largest,
              total / frames.size());
  std::printf("%-8s %11s %8s %8s %10s %9s %10s %10s %10s %6s\n", "run", "entries/s", "ceiling",
              "lost", "drain ms", "RSS MiB", "CPU s/100k", "senders", "db server", "busy");

  // The ceiling is measured before and after every engine run, and each run is set against
  // the mean of the two around it: the machine's speed drifts by a good part over minutes.
  Phase ceiling = runCeiling(frames, o);
  printPhase(ceiling, ceiling.PerSecond);
  std::vector<Phase> runs;
  std::vector<double> around;
  for (const auto& engine : o.Engines) {
    Phase run = runDaemon(engine, pool, o);
    Phase after = runCeiling(frames, o);
    const double mean = (ceiling.PerSecond + after.PerSecond) / 2;
    printPhase(run, mean);
    printPhase(after, after.PerSecond);
    runs.push_back(run);
    around.push_back(mean);
    ceiling = after;
  }

  std::printf("shares are of the mean of the ceilings before and after each run\n");
  std::printf("targets: sqlite >= 60%% of ceiling, mariadb >= 40%%, 0 lost, peak RSS < 64 MiB\n");
  for (size_t i = 0; i < runs.size(); ++i) {
    const Phase& r = runs[i];
    double share = r.PerSecond / around[i];
    bool met = share >= (r.Name == "sqlite" ? 0.6 : 0.4) && r.Lost == 0 && r.PeakRssMiB < 64;
    std::printf("  %-8s %s\n", r.Name.c_str(), met ? "met" : "MISSED");
  }
  return 0;
}
