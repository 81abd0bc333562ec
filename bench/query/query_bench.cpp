// Query benchmark: a live table of a million entries on each engine, the first page of 50 asked
// through the datagram server (one client, one request at a time), beside the same count and
// page statements run directly on a connection of the engine in the same run. Rows per
// scenario: "direct" runs the two statements and discards the rows, "reader" adds the builder,
// the reading into entries and the reply's JSON, "socket" is the whole round trip; the ratio
// is each mean over the direct mean.
//
//   query_bench [--engine sqlite|mysql|both] [--rows N] [--seconds S]
//               [--sqlite FILE] [--mariadb-dir DIR]
//
// The SQLite file (default /tmp/qor-query-bench/audit.db) is kept and reused while it holds
// exactly N entries. --mariadb-dir names a server started by tests/mariadb/mariadb-server.sh;
// its live table is refilled unless it already holds N entries.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "model/json.hpp"
#include "server/socket/unixgramserver.hpp"
#include "stor/mysqldb.hpp"
#include "stor/query/query.hpp"
#include "stor/sqlitedb.hpp"
#include "stor/stor.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string engine = "both";
  int64_t rows = 1000000;
  double seconds = 3;
  std::string sqliteFile = "/tmp/qor-query-bench/audit.db";
  std::string mariadbDir;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const util::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().msg);
}

// The scenarios: each is a filter list for the first page of 50.
struct Scenario {
  const char* name;
  std::vector<model::Filter> filters;
};

std::vector<Scenario> scenarios() {
  return {
      {"no filter", {}},
      {"level = warning", {{"level", "=", "warning"}}},
      {"one day", {{"time", ">=", "2024-02-15 00:00:00"}, {"time", "<=", "2024-02-15 23:59:59"}}},
      {"search text", {{"subject", "complex", "needle"}}},
  };
}

// A million entries spread evenly over 100 local days from 2024-01-01; one in a thousand
// carries the searched word in its detail.
std::vector<model::EntryPtr> makeBatch(int64_t from, int64_t count, const model::Time& start) {
  std::vector<model::EntryPtr> batch;
  batch.reserve(static_cast<size_t>(count));
  for (int64_t i = from; i < from + count; ++i) {
    auto e = std::make_unique<model::Entry>();
    uint64_t h = static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    e->Subject = "user" + std::to_string(h % 1000);
    e->SubjectAttr = "uid=" + std::to_string(1000 + h % 1000);
    e->Object = "/srv/data/file" + std::to_string((h >> 10) % 100000);
    e->ObjectAttr = "rw";
    e->Detail = (h >> 20) % 1000 == 0 ? "found the needle in file" : "opened file for writing";
    e->Result = static_cast<int64_t>((h >> 30) % 2);
    e->Level = static_cast<int64_t>((h >> 33) % 8);
    e->Type = 1 + static_cast<int64_t>((h >> 36) % 3);
    const int64_t offsetNs = i * 8640000000LL;  // 100 days / 1e6 entries = 8.64 s apart
    e->Time = model::Time::Local(start.sec + offsetNs / 1000000000, static_cast<int32_t>(offsetNs % 1000000000));
    batch.push_back(std::move(e));
  }
  return batch;
}

int64_t countRows(stor::Conn& conn) {
  int64_t n = -1;
  auto st = conn.Query("select count(1) from tbl_audit_log", {},
                       [&](std::span<const stor::Value> row) -> util::Status {
                         if (auto v = std::get_if<int64_t>(&row[0])) n = *v;
                         return {};
                       });
  return st ? n : -1;
}

void fill(stor::DB& db, stor::Conn& conn, int64_t rows, bool mysql) {
  if (countRows(conn) == rows) {
    std::printf("  reusing the %" PRId64 " entries already stored\n", rows);
    return;
  }
  check(conn.Exec(mysql ? "TRUNCATE TABLE tbl_audit_log" : "DELETE FROM tbl_audit_log", {}),
        "empty the live table");
  const auto start = query::ParseLocalTime("2024-01-01 00:00:00");
  const int64_t batchSize = std::min<int64_t>(db.MaxBatchSize(), 2000);
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < rows; i += batchSize) {
    auto batch = makeBatch(i, std::min(batchSize, rows - i), *start);
    check(db.Insert(batch), "insert");
  }
  std::printf("  filled %" PRId64 " entries in %.1f s\n", rows,
              std::chrono::duration<double>(Clock::now() - t0).count());
}

// Forwards to a real connection and remembers the statements, so that they can be run again
// directly.
class Recorder final : public stor::Conn {
 public:
  struct Statement {
    std::string sql;
    std::vector<stor::Param> params;
  };
  explicit Recorder(stor::Conn& inner) : inner(inner) {}
  util::Status Exec(std::string_view sql, std::span<const stor::Param> p) override {
    return inner.Exec(sql, p);
  }
  util::Status Query(std::string_view sql, std::span<const stor::Param> p,
                     const std::function<util::Status(std::span<const stor::Value>)>& f) override {
    statements.push_back({std::string(sql), {p.begin(), p.end()}});
    return inner.Query(sql, p, f);
  }
  std::vector<Statement> statements;

 private:
  stor::Conn& inner;
};

// One query over the socket, from a client bound in `dir`: returns the reply's JSON length.
class Client {
 public:
  Client(const std::string& dir, const std::string& server) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path = dir + "/client.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind client");
    sockaddr_un s{};
    s.sun_family = AF_UNIX;
    std::strncpy(s.sun_path, server.c_str(), sizeof s.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) die("connect");
    buf.resize(65536);
  }
  ~Client() {
    ::close(fd);
    ::unlink(path.c_str());
  }

  size_t ask(const std::string& frame) {
    if (::send(fd, frame.data(), frame.size(), 0) < 0) die("send");
    size_t got = 0, want = SIZE_MAX;
    while (got < want) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) die("recv");
      if (want == SIZE_MAX) {
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        want = 4 + (size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]);
        if (n > 4 && std::memcmp(buf.data() + 4, "{\"status\":0,", 12) != 0)
          die("query failed: " + std::string(buf.data() + 4, static_cast<size_t>(n) - 4));
      }
      got += static_cast<size_t>(n);
    }
    return want - 4;
  }

 private:
  int fd;
  std::string path;
  std::vector<char> buf;
};

struct Figures {
  int64_t runs = 0;
  double perSecond = 0, meanMs = 0, p50Ms = 0, p95Ms = 0;
};

// Runs `once` for about `seconds` (at least 3 times) and summarises the latencies.
Figures measure(double seconds, const std::function<void()>& once) {
  once();  // warm caches and connections
  std::vector<double> ms;
  const auto t0 = Clock::now();
  while (ms.size() < 3 || std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    const auto a = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.runs = static_cast<int64_t>(ms.size());
  f.perSecond = static_cast<double>(ms.size()) / total;
  for (double m : ms) f.meanMs += m;
  f.meanMs /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  f.p50Ms = ms[ms.size() / 2];
  f.p95Ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  return f;
}

void runEngine(const Args& args, const std::string& engine, std::unique_ptr<stor::DB> db,
               const std::function<util::Result<stor::ConnLease>()>& acquire) {
  std::printf("== %s, %" PRId64 " entries\n", engine.c_str(), args.rows);
  {
    auto lease = acquire();
    if (!lease) die("connect: " + lease.error().msg);
    fill(*db, **lease, args.rows, engine == "mysql");
  }
  stor::SetActiveForTest(std::move(db));

  char tmpl[] = "/tmp/qor-query-bench-sock.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  config::ServerSettings settings;
  settings.Address = dir + "/qoraudit.sock";
  settings.GoProcess = 800;
  cache::CacheQueue queue(2000);
  server::socket::UnixGramSocketServer server(settings, queue);
  std::thread runner([&] { (void)server.Run(); });
  for (int i = 0; i < 500 && !fs::exists(settings.Address); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("%-16s %8s %10s %9s %9s %9s %7s %8s\n", "scenario", "path", "replies/s", "mean ms",
              "p50 ms", "p95 ms", "ratio", "total");
  {
    Client client(dir, settings.Address);
    for (const auto& sc : scenarios()) {
      model::QueryRequest req;
      req.Filters = sc.filters;
      req.LimitInfo = {50, 1};

      // The statements the builder makes for this request, and the total they find.
      auto lease = acquire();
      if (!lease) die("connect: " + lease.error().msg);
      Recorder rec(**lease);
      auto result = query::QueryLog(rec, req);
      if (!result) die(std::string(sc.name) + ": " + result.error().msg);

      auto direct = measure(args.seconds, [&] {
        for (const auto& s : rec.statements)
          check((*lease)->Query(s.sql, s.params,
                                [](std::span<const stor::Value>) { return util::Status(); }),
                "direct statement");
      });
      // The builder, the row reader and the reply's JSON, without the socket.
      auto reader = measure(args.seconds, [&] {
        auto r = query::QueryLog(**lease, req);
        if (!r) die(r.error().msg);
        model::QueryResponse resp;
        resp.Total = r->Total;
        resp.Data = std::move(r->Entries);
        if (!model::Encode(resp)) die("encode reply");
      });
      auto json = model::Encode(req);
      std::string frame(1, '\x02');
      const auto n = static_cast<uint32_t>(json->size());
      for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(n >> shift));
      frame += *json;
      auto daemon = measure(args.seconds, [&] { client.ask(frame); });

      std::printf("%-16s %8s %10.1f %9.3f %9.3f %9.3f %7s %8" PRId64 "\n", sc.name, "direct",
                  direct.perSecond, direct.meanMs, direct.p50Ms, direct.p95Ms, "", result->Total);
      std::printf("%-16s %8s %10.1f %9.3f %9.3f %9.3f %6.2fx %8s\n", "", "reader",
                  reader.perSecond, reader.meanMs, reader.p50Ms, reader.p95Ms,
                  reader.meanMs / direct.meanMs, "");
      std::printf("%-16s %8s %10.1f %9.3f %9.3f %9.3f %6.2fx %8s\n", "", "socket",
                  daemon.perSecond, daemon.meanMs, daemon.p50Ms, daemon.p95Ms,
                  daemon.meanMs / direct.meanMs, "");
      std::fflush(stdout);
    }
  }
  (void)server.Stop();
  runner.join();
  stor::SetActiveForTest(nullptr);
  fs::remove_all(dir);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) die("missing value for " + opt);
    std::string v = argv[++i];
    if (opt == "--engine") a.engine = v;
    else if (opt == "--rows") a.rows = std::stoll(v);
    else if (opt == "--seconds") a.seconds = std::stod(v);
    else if (opt == "--sqlite") a.sqliteFile = v;
    else if (opt == "--mariadb-dir") a.mariadbDir = v;
    else die("unknown option " + opt);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  // The daemon logs each request at info level to its file; so does the server here.
  const std::string log = "/tmp/qor-query-bench.log";
  check(logger::Init(log, "info"), "open log");

  if (args.engine == "sqlite" || args.engine == "both") {
    fs::create_directories(fs::path(args.sqliteFile).parent_path());
    auto db = stor::NewSqliteDB(args.sqliteFile);
    if (!db) die(db.error().msg);
    stor::SqliteDB* raw = db->get();
    {
      auto lease = raw->Acquire();
      if (!lease) die(lease.error().msg);
      std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sql/sqlite.sql");
      std::string text((std::istreambuf_iterator<char>(in)), {}), stmt, line;
      std::string clean;
      for (std::istringstream ls(text); std::getline(ls, line);)
        if (line.rfind("--", 0) != 0) clean += line + "\n";
      for (std::istringstream ss(clean); std::getline(ss, stmt, ';');)
        if (stmt.find_first_not_of(" \n") != std::string::npos)
          check((*lease)->Exec(stmt, {}), "create tables");
    }
    runEngine(args, "sqlite", std::move(*db), [raw] { return raw->Acquire(); });
  }
  if (args.engine == "mysql" || args.engine == "both") {
    if (args.mariadbDir.empty()) {
      std::printf("== mysql skipped: no --mariadb-dir\n");
    } else {
      std::ifstream portFile(args.mariadbDir + "/port"), passwdFile(args.mariadbDir + "/passwd");
      std::string port, passwd;
      if (!(portFile >> port) || !(passwdFile >> passwd)) die("no server in " + args.mariadbDir);
      auto db = stor::NewMysqlDB("qor", passwd, "127.0.0.1:" + port);
      if (!db) die(db.error().msg);
      stor::MysqlDB* raw = db->get();
      {
        auto lease = raw->Acquire();
        if (!lease) die(lease.error().msg);
        std::ifstream in(std::string(QOR_SOURCE_DIR) + "/sql/mysql.sql");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto at = text.find("CREATE TABLE IF NOT EXISTS audit.tbl_audit_log");
        auto end = text.find(';', at);
        check((*lease)->Exec(text.substr(at, end - at), {}), "create table");
      }
      runEngine(args, "mysql", std::move(*db), [raw] { return raw->Acquire(); });
    }
  }
  std::remove(log.c_str());
  return 0;
}
