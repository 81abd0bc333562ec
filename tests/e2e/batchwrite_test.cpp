// The road of an insert from the socket to the database, through the real daemon: batches by
// size and by tick, a reader holding the SQLite file, a stop with entries still in flight, and
// a MariaDB server that goes away and comes back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/socket/frame.hpp"
#include "tests/support/daemon_harness.hpp"

namespace {

using testsupport::DaemonHarness;
using namespace std::chrono_literals;

std::string insertFrame(const std::string& subject) {
  return DaemonHarness::Frame(server::socket::kInsert, "{\"subject\":\"" + subject + "\"}");
}

// Sends `n` inserts with subjects prefix0 .. prefix<n-1>.
void sendInserts(DaemonHarness& d, testsupport::DatagramClient& client, int n,
                 const std::string& prefix = "s") {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(client.SendTo(d.SocketPath(), insertFrame(prefix + std::to_string(i))), 0);
  }
}

int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sum of the numbers that follow `prefix` in the text.
int flushedBy(const std::string& log, const std::string& prefix) {
  int sum = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    sum += std::stoi(log.substr(at + prefix.size()));
  }
  return sum;
}

bool waitRows(DaemonHarness& d, int n, std::chrono::milliseconds timeout = 30s) {
  const std::string want = std::to_string(n);
  return testsupport::WaitUntil(
      [&] { return d.Sqlite("SELECT count(*) FROM tbl_audit_log") == want; }, timeout);
}

TEST(BatchWriteTest, FlushesBySizeAndByTickShowInTheLog) {
  DaemonHarness d;
  ASSERT_TRUE(d.InitSqliteDb());
  d.WriteConfig({{"cache.batch_size", "100"}, {"cache.interval", "2"}});
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();
  auto client = d.Client();
  sendInserts(d, client, 250);
  ASSERT_TRUE(waitRows(d, 250)) << d.Log();

  const std::string log = d.Log();
  // However the ticks fall among the sends, full batches go out by size and the rest at a tick.
  EXPECT_GE(countLines(log, "cache watcher flush 100 entries"), 1) << log;
  EXPECT_GE(countLines(log, "intervalTicker cache watcher flush "), 1) << log;
  EXPECT_EQ(flushedBy(log, " cache watcher flush "), 250) << log;  // both kinds of line
  EXPECT_EQ(countLines(log, "InsertDB err"), 0) << log;
  EXPECT_EQ(d.Stop(SIGTERM), 0);
}

// A reader in an open transaction keeps the writer out. A short hold is absorbed by the busy
// wait; a hold longer than that costs an attempt, and the retry then stores the batch.
TEST(BatchWriteTest, ReaderHoldingTheSqliteFileDelaysButLosesNothing) {
  struct Case {
    std::chrono::seconds hold;
    int failedAttempts;
  } cases[] = {{2s, 0}, {7s, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("hold " + std::to_string(c.hold.count()) + " s");
    DaemonHarness d;
    ASSERT_TRUE(d.InitSqliteDb());
    d.WriteConfig({{"cache.interval", "1"}});
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(d.DbPath().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM tbl_audit_log;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    auto client = d.Client();
    sendInserts(d, client, 200);
    EXPECT_TRUE(d.WaitForLog("intervalTicker cache watcher flush ")) << d.Log();
    std::this_thread::sleep_for(c.hold);  // the flush waits on the reader's lock meanwhile
    EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);

    EXPECT_TRUE(waitRows(d, 200)) << d.Log();
    EXPECT_EQ(d.Sqlite("SELECT count(DISTINCT subject) FROM tbl_audit_log"), "200");
    EXPECT_EQ(countLines(d.Log(), "InsertDB err: stor.Insert insert to db err: "), c.failedAttempts)
        << d.Log();
    EXPECT_EQ(d.Stop(SIGTERM), 0);
  }
}

// With no tick and no size flush due, every entry is still in the cache queue, in a request
// task or in the socket's receive queue when SIGTERM comes; the stop writes them all.
TEST(BatchWriteTest, StopWritesEveryEntryStillInFlight) {
  DaemonHarness d;
  ASSERT_TRUE(d.InitSqliteDb());
  d.WriteConfig({{"cache.interval", "3600"},
                 {"cache.batch_size", "2000"},
                 {"cache.goprocess", "2"},
                 {"server.loglevel", "\"info\""}});
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();
  auto client = d.Client();
  const int kCount = 1500;
  sendInserts(d, client, kCount);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  EXPECT_EQ(d.Sqlite("SELECT count(*) FROM tbl_audit_log"), std::to_string(kCount)) << d.Log();
  EXPECT_EQ(d.Sqlite("SELECT count(DISTINCT subject) FROM tbl_audit_log"), std::to_string(kCount));
  EXPECT_NE(
      d.Log().find("cache watcher exit, already flush " + std::to_string(kCount) + " entries"),
      std::string::npos)
      << d.Log();
  EXPECT_EQ(countLines(d.Log(), "drop entry"), 0);
}

// A private MariaDB for one test: started from scratch with the audit tables, stopped on
// destruction.
class PrivateMariaDb {
 public:
  PrivateMariaDb() : dir("qor-e2e-mariadb") {
    started = run("start") &&
              std::system(("mariadb --no-defaults --socket=" + dir / "server/mysqld.sock" +
                           " -uroot < " QOR_MYSQL_SCHEMA)
                              .c_str()) == 0;
  }
  ~PrivateMariaDb() { run("stop"); }
  bool Started() const { return started; }
  bool Stop() { return run("stop"); }
  bool Restart() { return run("restart"); }
  std::string Addr() const { return "127.0.0.1:" + field("port"); }
  std::string Passwd() const { return field("passwd"); }
  // Rows of tbl_audit_log whose subject starts with `prefix`, as the server counts them.
  std::string Count(const std::string& prefix) const {
    std::string cmd = "mariadb --no-defaults -N -B --socket=" + dir / "server/mysqld.sock" +
                      " -uroot audit -e \"SELECT count(*) FROM tbl_audit_log WHERE subject LIKE '" +
                      prefix + "%'\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  bool run(const std::string& what) const {
    std::string cmd = QOR_MARIADB_SCRIPT " " + what + " " + dir / "server" + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  std::string field(const std::string& name) const {
    std::string text = testsupport::ReadFile(dir / ("server/" + name));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  testsupport::TempDir dir;
  bool started = false;
};

// The database goes away: the batch in hand is tried three times and dropped, and once the
// server is back, later entries are stored. Flushes only by size, so batches are exact.
TEST(BatchWriteTest, MariaDbDownDropsTheBatchAndLaterEntriesAreStored) {
  if (std::system("command -v mariadbd >/dev/null") != 0) GTEST_SKIP() << "no mariadbd";
  PrivateMariaDb db;
  ASSERT_TRUE(db.Started());
  DaemonHarness d;
  d.WriteConfig({{"db.type", "\"mysql\""},
                 {"db.addr", "\"" + db.Addr() + "\""},
                 {"db.passwd", "\"" + db.Passwd() + "\""},
                 {"cache.batch_size", "10"},
                 {"cache.interval", "3600"}});
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();
  auto client = d.Client();

  sendInserts(d, client, 10, "before");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.Count("before") == "10"; }, 30s)) << d.Log();

  ASSERT_TRUE(db.Stop());
  sendInserts(d, client, 10, "down");
  const std::string err = "InsertDB err: stor.Insert insert to db err: ";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return countLines(d.Log(), err) == 3; }, 60s))
      << d.Log();

  ASSERT_TRUE(db.Restart());
  sendInserts(d, client, 10, "after");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db.Count("after") == "10"; }, 30s)) << d.Log();
  EXPECT_EQ(db.Count("down"), "0");
  EXPECT_EQ(db.Count("before"), "10");
  const std::string log = d.Log();
  EXPECT_EQ(countLines(log, err), 3) << log;
  EXPECT_EQ(countLines(log, ", retry"), 3) << log;
  EXPECT_EQ(d.Stop(SIGTERM), 0);
}

}  // namespace
