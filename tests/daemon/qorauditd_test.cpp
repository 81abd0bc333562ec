/*
 * Runs the real daemon through DaemonHarness and checks how it behaves as a process. Start-up
 * failures must exit with status 2 and give a reason on stderr. SIGTERM and SIGINT must shut it
 * down with log lines in a fixed order and remove the socket. The start-up log must show the queue
 * size and batch limit it settled on, and a socket that cannot be bound must end it with status 0.
 * Every insert sent before a stop must reach SQLite. Each case builds its own harness, writes a
 * config, starts, waits for serving where it needs to, then stops and reads the log and stderr.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "server/socket/frame.hpp"
#include "tests/support/daemon_harness.hpp"

namespace {

using testsupport::DaemonHarness;
using namespace std::chrono_literals;

// True when `lines` appear in the text in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Each search starts where the previous match ended, so a line found only earlier counts as out
  // of order. For example, lines {"b","a"} in "ab" find "b" at 1, move pos to 2, and then miss
  // "a".
  size_t pos = 0;
  for (const auto& l : lines) {
    size_t at = text.find(l, pos);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: \"" << l << "\" in\n"
                                           << text;
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(DaemonTest, StartUpFailuresExitWith2AndSayWhyOnStderr) {
  // Setting values are config text, so string values carry their own quotes. A false writeConfig
  // writes no configuration file, so loading it is the first step to fail.
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> settings;
    bool writeConfig;
    std::string stderrStart;
  } cases[] = {
      {"no configuration file", {}, false, "load config err: "},
      {"unsupported db.type",
       {{"db.type", "\"postgres\""}},
       true,
       "stor init err: unsupported database type: postgres\n"},
      {"no permits",
       {{"cache.goprocess", "0"}},
       true,
       "read settings err: invalid cache.goprocess"},
      {"empty address",
       {{"server.address", "\"\""}},
       true,
       "read settings err: invalid server.address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DaemonHarness d;
    if (tc.writeConfig) d.WriteConfig(tc.settings);
    ASSERT_TRUE(d.Start());
    EXPECT_EQ(d.Wait(), 2);
    // rfind with position 0 matches only at the start, so this checks that stderr begins with the
    // expected text and leaves the tail, such as the loader's own error, open.
    EXPECT_EQ(d.Stderr().rfind(tc.stderrStart, 0), 0u) << d.Stderr();
    if (!tc.writeConfig) {
      EXPECT_EQ(d.Log(), "") << "the log is opened only after the config";
    }
    // Every case fails before the socket is bound, so the bind line must be absent even when a log
    // was written.
    EXPECT_EQ(d.Log().find("bind to unixgram"), std::string::npos) << "the server never started";
  }
}

TEST(DaemonTest, SignalStopsInOrderAndRemovesTheSocket) {
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DaemonHarness d;
    d.WriteConfig();
    ASSERT_TRUE(d.Start());
    // Log and stderr are printed on failure, since a daemon that never serves says why only there.
    ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();
    EXPECT_EQ(::access(d.SocketPath().c_str(), F_OK), 0);
    EXPECT_EQ(d.Stop(tc.sig), 0);
    // Only the sequence is checked; other log lines may fall between these.
    EXPECT_TRUE(inOrder(d.Log(), {"recv signal [" + tc.name + "], stopping...",
                                  "========== qoraudit stopping ==========",
                                  "unixgram socket server stop, remove " + d.SocketPath(),
                                  "socket closed, ready to exit", "cache watcher exit"}));
    // A nonzero access result means the socket file no longer exists after the stop.
    EXPECT_NE(::access(d.SocketPath().c_str(), F_OK), 0) << "socket path left behind";
    EXPECT_EQ(d.Stderr(), "");
  }
}

TEST(DaemonTest, StartUpLogsStorageQueueSizeAndBatchLimit) {
  // The maxcount cases bracket the 2000 floor: the default 1000 and also 1999 are raised to 2000,
  // while 2000 and 50000 are kept. The batch_size line is matched only up to the limit, so the
  // chosen cap isn't checked.
  struct Case {
    std::map<std::string, std::optional<std::string>> settings;
    std::string line;
  } cases[] = {
      {{}, "cache.maxcount=1000 less then 2000, use 2000 as default"},
      {{{"cache.maxcount", "1999"}}, "cache.maxcount=1999 less then 2000, use 2000 as default"},
      {{{"cache.maxcount", "2000"}}, "cache.maxcount: 2000"},
      {{{"cache.maxcount", "50000"}}, "cache.maxcount: 50000"},
      {{{"db.type", "\"sqlite3\""}}, "stor init success, use: sqlite3"},
      {{{"cache.batch_size", "100000"}},
       "cache.batch_size 100000 is more than one statement can carry on sqlite, use "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    DaemonHarness d;
    d.WriteConfig(tc.settings);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();
    EXPECT_NE(d.Log().find(tc.line), std::string::npos) << d.Log();
    EXPECT_EQ(d.Stop(SIGTERM), 0);
  }
}

TEST(DaemonTest, SocketThatCannotBeBoundStopsTheDaemonWithStatus0) {
  DaemonHarness d;
  // The directory "missing" is never created, so binding a socket there fails.
  std::string path = d.Dir() + "/missing/qorauditd.sock";
  d.WriteConfig({{"server.address", "\"" + path + "\""}});
  ASSERT_TRUE(d.Start());
  // A bind failure still goes through the normal stop and exits 0, unlike the configuration errors
  // above, which give 2.
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(inOrder(d.Log(), {"listen unixgram [" + path + "] err: ", "server run err: ",
                                "========== qoraudit stopping ==========", "cache watcher exit"}));
}

TEST(DaemonTest, EveryInsertSentBeforeTheStopIsStored) {
  DaemonHarness d;
  ASSERT_TRUE(d.InitSqliteDb());
  d.WriteConfig({{"server.loglevel", "\"info\""}});
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitServing()) << d.Log() << d.Stderr();

  auto client = d.Client();
  // Each datagram gets its own subject, s0 to s299, so the DISTINCT count below shows none was
  // lost or stored twice.
  const int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(client.SendTo(d.SocketPath(),
                            DaemonHarness::Frame(server::socket::kInsert,
                                                 "{\"subject\":\"s" + std::to_string(i) + "\"}")),
              0);
  }
  d.Signal(SIGTERM);
  // Waiting for "stopping..." before the second signal makes the SIGINT arrive during the stop
  // rather than race the first signal.
  ASSERT_TRUE(d.WaitForLog("stopping..."));
  d.Signal(SIGINT);  // a second signal during the stop is absorbed
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_EQ(d.Sqlite("SELECT count(*) FROM tbl_audit_log"), std::to_string(kCount)) << d.Log();
  EXPECT_EQ(d.Sqlite("SELECT count(DISTINCT subject) FROM tbl_audit_log"), std::to_string(kCount));
}

}  // namespace
