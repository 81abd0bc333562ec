// Write-path benchmark: how fast entries pushed into the cache queue reach the database through
// the cache worker, next to the bare rate of the same rows written by the same multi-row
// INSERT prepared once and reused, on the engine's own client library. Prints its figures.
//
//   bench_writepath [--entries N] [--rounds R] [--sqlite-dir DIR] [--mariadb-dir DIR]
//     --rounds       each figure is the best of R rounds, the three paths taking turns (default 3),
//                    so that a busy machine disturbs the comparison less
//     --sqlite-dir   where the SQLite files go (default: a fresh directory under /tmp)
//     --mariadb-dir  a server started by tests/mariadb/mariadb-server.sh; MySQL is skipped without
#include <mysql.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/cachequeue.hpp"
#include "logger/logger.hpp"
#include "routines/routine.hpp"
#include "stor/insertsql.hpp"
#include "stor/mysqldb.hpp"
#include "stor/schema.hpp"
#include "stor/sqlitedb.hpp"
#include "stor/sqlitetime.hpp"
#include "stor/stor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Every multi-row statement inserts exactly kBatch rows, so main rounds the entry count down to a
// multiple of it. The bare loops write only full batches and would otherwise drop the remainder.
constexpr size_t kBatch = 1000;  // cache.batch_size default

// addr is "host:port" and is split at its last colon when connecting; passwd comes from the server
// directory's passwd file.
struct Server {
  std::string addr, user = "qor", passwd;
};

// Rows come in groups of 1000 per second, 1 ms apart, starting at the current time. For example, i
// = 2500 gets now.sec + 2 and 500 ms. Object is unique per row, while Product, MType and SType are
// the same for all rows.
std::vector<model::Entry> makeRows(size_t n) {
  std::vector<model::Entry> rows(n);
  model::Time now = model::Time::Now();
  for (size_t i = 0; i < n; ++i) {
    model::Entry& e = rows[i];
    e.Subject = "user" + std::to_string(i % 500);
    e.SubjectAttr = "uid=" + std::to_string(1000 + i % 500);
    e.Object = "/var/lib/app/file" + std::to_string(i);
    e.ObjectAttr = "mode=0644";
    e.Detail = "opened for writing by pid " + std::to_string(4000 + i % 3000);
    e.Result = static_cast<int64_t>(i % 2);
    e.Time = model::Time{now.sec + static_cast<int64_t>(i / 1000), static_cast<int32_t>(i % 1000) * 1000000, now.offset};
    e.Level = static_cast<int64_t>(i % 8);
    e.Type = 1 + static_cast<int64_t>(i % 3);
    e.Product = 3;
    e.MType = 12;
    e.SType = 7;
    e.Reserve = "";
  }
  return rows;
}

// Entries per second. For example, 200000 entries in 2.5 s gives 80000/s.
double rate(size_t n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// ---- bare statements on the engines' own APIs ----

Clock::duration bareSqlite(const std::string& file, const std::vector<model::Entry>& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // WAL journaling with a 5 s busy timeout.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  std::vector<std::string> times;
  // The time text is formatted before the clock starts, so the conversion is not timed.
  for (const auto& e : rows) times.push_back(stor::SqliteTimeText(e.Time));
  std::string sql = stor::InsertStatement(kBatch);
  sqlite3_stmt* st = nullptr;
  // The clock covers the single prepare as well as every batch.
  auto start = Clock::now();
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  for (size_t b = 0; b + kBatch <= rows.size(); b += kBatch) {
    for (size_t i = 0; i < kBatch; ++i) {
      const model::Entry& e = rows[b + i];
      // SQLite parameters are 1-based with 13 per row, so row i binds k+1..k+13. For example, row
      // 2 uses 27..39.
      int k = static_cast<int>(i) * 13;
      auto text = [&](int j, const std::string& s) {
        // SQLITE_STATIC makes SQLite read the caller's buffers at step time. The rows and times
        // vectors outlive every step, so this holds.
        sqlite3_bind_text(st, k + j, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      };
      text(1, e.Subject), text(2, e.SubjectAttr), text(3, e.Object), text(4, e.ObjectAttr), text(5, e.Detail);
      sqlite3_bind_int64(st, k + 6, e.Result);
      text(7, times[b + i]);
      sqlite3_bind_int64(st, k + 8, e.Level), sqlite3_bind_int64(st, k + 9, e.Type);
      sqlite3_bind_int64(st, k + 10, e.Product), sqlite3_bind_int64(st, k + 11, e.MType);
      sqlite3_bind_int64(st, k + 12, e.SType);
      text(13, e.Reserve);
    }
    // One step runs the whole kBatch-row insert. A failure is printed, and the timing goes on.
    if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "bare sqlite: %s\n", sqlite3_errmsg(db));
    // Reset keeps the compiled statement for the next batch; every parameter is bound again there.
    sqlite3_reset(st);
  }
  auto took = Clock::now() - start;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return took;
}

Clock::duration bareMysql(const Server& s, const std::vector<model::Entry>& rows) {
  MYSQL* db = mysql_init(nullptr);
  // TCP is forced so the host and port from addr are used.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  auto colon = s.addr.rfind(':');
  if (!mysql_real_connect(db, s.addr.substr(0, colon).c_str(), s.user.c_str(), s.passwd.c_str(), "audit",
                          static_cast<unsigned>(std::stoul(s.addr.substr(colon + 1))), nullptr, 0)) {
    std::fprintf(stderr, "bare mysql: %s\n", mysql_error(db));
    return {};
  }
  // Times are converted to UTC MYSQL_TIME before the clock starts, with microseconds taken from
  // nsec / 1000.
  std::vector<MYSQL_TIME> times(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto c = rows[i].Time.UTC().Civil();
    MYSQL_TIME& m = times[i];
    std::memset(&m, 0, sizeof m);
    m.year = static_cast<unsigned>(c.year), m.month = c.month, m.day = c.day;
    m.hour = c.hour, m.minute = c.minute, m.second = c.second;
    m.second_part = static_cast<unsigned long>(c.nsec / 1000);
    m.time_type = MYSQL_TIMESTAMP_DATETIME;
  }
  std::string sql = stor::InsertStatement(kBatch);
  // MySQL binds are 0-based, 13 per row. lens holds the string lengths that each text bind's
  // length field points to.
  std::vector<MYSQL_BIND> binds(kBatch * 13);
  std::vector<unsigned long> lens(kBatch * 13);
  auto start = Clock::now();
  MYSQL_STMT* st = mysql_stmt_init(db);
  mysql_stmt_prepare(st, sql.data(), sql.size());
  for (size_t b = 0; b + kBatch <= rows.size(); b += kBatch) {
    // Cleared each batch so that every field text and num leave unset is zero.
    std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (size_t i = 0; i < kBatch; ++i) {
      const model::Entry& e = rows[b + i];
      MYSQL_BIND* p = &binds[i * 13];
      unsigned long* l = &lens[i * 13];
      auto text = [&](int j, const std::string& v) {
        p[j].buffer_type = MYSQL_TYPE_STRING, p[j].buffer = const_cast<char*>(v.data());
        l[j] = v.size(), p[j].buffer_length = v.size(), p[j].length = &l[j];
      };
      // num takes a reference so the bind's buffer points at the entry's own field, which stays
      // alive until execute.
      auto num = [&](int j, const int64_t& v) {
        p[j].buffer_type = MYSQL_TYPE_LONGLONG, p[j].buffer = const_cast<int64_t*>(&v);
      };
      text(0, e.Subject), text(1, e.SubjectAttr), text(2, e.Object), text(3, e.ObjectAttr), text(4, e.Detail);
      num(5, e.Result);
      p[6].buffer_type = MYSQL_TYPE_DATETIME, p[6].buffer = &times[b + i];
      num(7, e.Level), num(8, e.Type), num(9, e.Product), num(10, e.MType), num(11, e.SType);
      text(12, e.Reserve);
    }
    // Binding again per batch is needed because the buffers point into a different slice of rows
    // each time.
    if (mysql_stmt_bind_param(st, binds.data()) || mysql_stmt_execute(st))
      std::fprintf(stderr, "bare mysql: %s\n", mysql_stmt_error(st));
  }
  auto took = Clock::now() - start;
  mysql_stmt_close(st);
  mysql_close(db);
  return took;
}

// ---- the daemon's paths ----

std::vector<model::EntryPtr> own(const std::vector<model::Entry>& rows, size_t from, size_t n) {
  std::vector<model::EntryPtr> out;
  for (size_t i = from; i < from + n && i < rows.size(); ++i) out.push_back(std::make_unique<model::Entry>(rows[i]));
  return out;
}

// The back end's Insert in full batches, without the queue.
Clock::duration backendInsert(stor::DB& db, const std::vector<model::Entry>& rows) {
  // The copies are made before the clock starts, so only the Insert calls are timed; their status
  // is discarded.
  std::vector<std::vector<model::EntryPtr>> batches;
  for (size_t b = 0; b < rows.size(); b += kBatch) batches.push_back(own(rows, b, kBatch));
  auto start = Clock::now();
  for (auto& batch : batches) (void)db.Insert(batch);
  return Clock::now() - start;
}

// Entries pushed into the cache queue as fast as it takes them; the cache worker writes them
// through the active back end. Ends when the worker has stored everything and returned.
Clock::duration writePath(std::unique_ptr<stor::DB> db, const std::vector<model::Entry>& rows) {
  // The routine writes through the active back end, so db must be installed first and is cleared
  // again afterwards.
  stor::SetActiveForTest(std::move(db));
  std::vector<model::EntryPtr> entries = own(rows, 0, rows.size());
  // Queue capacity and MaxCount are both 2000. BatchSize is kBatch, as in the other paths. The 10
  // s interval leaves batch size as what starts most writes.
  cache::CacheQueue queue(2000);
  config::CacheSettings cache;
  cache.MaxCount = 2000;
  cache.BatchSize = kBatch;
  cache.Interval = std::chrono::seconds(10);
  routines::Routine routine(queue, cache, config::RotateSettings{});
  // The time includes starting the worker and Stop's draining, so the figure runs from the first
  // push until every entry is stored.
  auto start = Clock::now();
  routine.Run();
  // Each push waits up to 60 s for room while the worker drains the queue.
  for (auto& e : entries) queue.Push(std::move(e), std::chrono::seconds(60));
  routine.Stop();  // the worker writes what is still queued before it returns
  auto took = Clock::now() - start;
  stor::SetActiveForTest(nullptr);
  return took;
}

// Gives -1 when the query fails or returns no row.
int64_t countRows(stor::Conn& c) {
  int64_t n = -1;
  (void)c.Query("SELECT COUNT(*) FROM tbl_audit_log", {}, [&](std::span<const stor::Value> row) {
    n = std::get<int64_t>(row[0]);
    return util::Status();
  });
  return n;
}

// Set by --rounds, never below 1.
int rounds = 3;

// The best of several rounds of each path, the paths taking turns in each round.
struct Best {
  // Every figure starts at the largest duration, so the first add always takes its value.
  Clock::duration bare = Clock::duration::max(), backend = bare, path = bare;
  // Keeps the shortest duration seen for the member passed by reference.
  void add(Clock::duration& best, Clock::duration d) { best = std::min(best, d); }
};

void report(const char* engine, size_t n, Clock::duration bare, Clock::duration backend, Clock::duration path,
            int64_t stored) {
  // Both daemon paths are reported as a percentage of the bare rate. For example, bare 100000/s
  // with queue+worker 80000/s prints 80.0%.
  double b = rate(n, bare), d = rate(n, backend), w = rate(n, path);
  std::printf("%-7s %8zu entries  bare %9.0f/s  back-end Insert %9.0f/s (%5.1f%%)  queue+worker %9.0f/s (%5.1f%%)%s\n",
              engine, n, b, d, 100 * d / b, w, 100 * w / b,
              stored == static_cast<int64_t>(n) ? "" : "  ROWS MISSING");
}

void runSqlite(const std::string& dir, const std::vector<model::Entry>& rows) {
  // Deletes the named file, creates it with the schema, and returns the back end. Each path
  // therefore starts each round on an empty file of its own.
  auto fresh = [&](const std::string& name) {
    std::string file = dir + "/" + name + ".db";
    std::filesystem::remove(file);
    auto db = stor::NewSqliteDB(file);
    auto c = (*db)->Acquire();
    (void)stor::CreateSchema(**c, stor::Engine::kSqlite);
    return std::move(*db);
  };
  Best best;
  for (int r = 0; r < rounds; ++r) {
    // Only the file and schema are needed; the returned back end is dropped before bareSqlite
    // opens the file itself.
    fresh("bare");
    best.add(best.bare, bareSqlite(dir + "/bare.db", rows));
    best.add(best.backend, backendInsert(*fresh("direct"), rows));
    best.add(best.path, writePath(fresh("path"), rows));
  }
  // Counts path.db, which the last round's queue+worker run filled.
  auto verify = stor::NewSqliteDB(dir + "/path.db");
  auto c = (*verify)->Acquire();
  report("sqlite", rows.size(), best.bare, best.backend, best.path, countRows(**c));
}

void runMysql(const Server& s, const std::vector<model::Entry>& rows) {
  // The admin connection creates the schema and truncates between paths; all three paths share the
  // one table.
  auto admin = stor::ConnectMysql(s.user, s.passwd, s.addr, "");
  if (!admin) {
    std::printf("mysql   skipped: %s\n", admin.error().msg.c_str());
    return;
  }
  (void)stor::CreateSchema(**admin, stor::Engine::kMysql);
  auto truncate = [&] { (void)(*admin)->Exec("TRUNCATE TABLE audit.tbl_audit_log", {}); };
  Best best;
  for (int r = 0; r < rounds; ++r) {
    // Truncated before each path so every run inserts into an empty table. The final count
    // therefore reflects only the last round's queue+worker run.
    truncate();
    best.add(best.bare, bareMysql(s, rows));
    truncate();
    best.add(best.backend, backendInsert(*stor::NewMysqlDB(s.user, s.passwd, s.addr).value(), rows));
    truncate();
    best.add(best.path, writePath(stor::NewMysqlDB(s.user, s.passwd, s.addr).value(), rows));
  }
  int64_t stored = -1;
  (void)(*admin)->Query("SELECT COUNT(*) FROM audit.tbl_audit_log", {}, [&](std::span<const stor::Value> row) {
    stored = std::get<int64_t>(row[0]);
    return util::Status();
  });
  report("mysql", rows.size(), best.bare, best.backend, best.path, stored);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200000;
  std::string sqliteDir, mariadbDir;
  // Options are read in name/value pairs. Unknown names are ignored, and a trailing name without a
  // value is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) n = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--sqlite-dir")) sqliteDir = argv[i + 1];
    if (!std::strcmp(argv[i], "--mariadb-dir")) mariadbDir = argv[i + 1];
  }
  // Rounds down to a multiple of kBatch, with at least one batch. For example, 2500 becomes 2000
  // and 300 becomes 1000.
  n = std::max(kBatch, n / kBatch * kBatch);
  (void)logger::Init("/dev/null", "error");  // keep the per-batch info lines out of the timing

  // Set only when the directory was made here, so only such a directory is removed at the end.
  std::string tmp;
  if (sqliteDir.empty()) {
    char tmpl[] = "/tmp/qor-bench-XXXXXX";
    sqliteDir = tmp = mkdtemp(tmpl);
  }
  auto rows = makeRows(n);
  std::printf("write path, batch size %zu; rates in entries per second, %% of the bare rate\n", kBatch);
  runSqlite(sqliteDir, rows);

  Server s;
  std::ifstream port(mariadbDir + "/port"), passwd(mariadbDir + "/passwd");
  std::string p;
  // MySQL runs only when a directory was given and both its port and passwd files can be read.
  if (!mariadbDir.empty() && (port >> p) && (passwd >> s.passwd)) {
    s.addr = "127.0.0.1:" + p;
    runMysql(s, rows);
  } else {
    std::printf("mysql   skipped: no --mariadb-dir with a running server\n");
  }
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  return 0;
}
