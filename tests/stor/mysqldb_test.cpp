/*
 * Exercises the MySQL pool against the fixture MariaDB server: port parsing at construction,
 * blocking once 20 connections are held, trimming to 10 idle, and replacing killed, failed or
 * expired connections. Fixture tests reload the schema and empty the audit table in SetUp, and
 * they are skipped when no server is available. CONNECTION_ID() shows whether a lease reused a
 * server session or got a new one.
 */
#include "stor/mysqldb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "stor/schema.hpp"
#include "testdb.hpp"

namespace {

using namespace std::chrono_literals;

class MysqlDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = stortest::FixtureServer();
    if (!s) GTEST_SKIP() << "no private MariaDB (run through ctest with the mariadb fixture)";
    server = *s;
    ASSERT_EQ(stortest::MysqlExec(server, std::string(stor::SchemaScript(stor::Engine::kMysql)), false), "");
    ASSERT_EQ(stortest::MysqlExec(server, "TRUNCATE TABLE tbl_audit_log"), "");
  }
  // EXPECT is used because ASSERT cannot be used in a function that returns a value; a failure
  // yields nullptr.
  std::unique_ptr<stor::MysqlDB> open(stor::MysqlPoolLimits limits = {}) {
    auto d = stor::NewMysqlDB(server.User, server.Passwd, server.Addr, limits);
    EXPECT_TRUE(d) << d.error().msg;
    return d ? std::move(*d) : nullptr;
  }
  static int64_t connectionId(stor::Conn& c) {
    int64_t id = -1;
    EXPECT_TRUE(c.Query("SELECT CONNECTION_ID()", {}, [&](std::span<const stor::Value> row) {
      id = std::get<int64_t>(row[0]);
      return util::Status();
    }));
    return id;
  }
  std::string count() { return *stortest::MysqlRows(server, "SELECT COUNT(*) FROM tbl_audit_log").at(0).at(0); }

  stortest::MariaDb server;
};

// Ports 0, 65536, empty and non-numeric ports are refused at construction. Addresses with no port,
// an empty address and bracketed IPv6 addresses are accepted.
TEST(MysqlAddrTest, BadPortsAreRefusedAndNothingIsContacted) {
  for (const char* addr : {"db:notaport", "db:", "db:0", "db:65536", "[::1]:x"}) {
    auto d = stor::NewMysqlDB("qor", "pw", addr);
    ASSERT_FALSE(d) << addr;
    EXPECT_NE(d.error().msg.find("bad port"), std::string::npos) << d.error().msg;
  }
  for (const char* addr : {"", "db", "db:3306", "[::1]", "[::1]:3307"}) EXPECT_TRUE(stor::NewMysqlDB("qor", "pw", addr)) << addr;
}

// The waiter is polled through Stats().Waited until it is really blocked; the 100 ms timeout then
// shows that no 21st connection was opened. Releasing one lease must hand that same session to the
// waiter. Once everything is released, the pool keeps 10 idle connections and closes the rest.
TEST_F(MysqlDBTest, TheTwentyFirstCallerWaitsForAFreeConnection) {
  auto db = open();
  std::vector<stor::ConnLease> held;
  for (int i = 0; i < 20; ++i) {
    auto c = db->Acquire();
    ASSERT_TRUE(c) << c.error().msg;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(db->Stats().Open, 20);

  auto late = std::async(std::launch::async, [&] { return db->Acquire(); });
  while (db->Stats().Waited == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout) << "a 21st connection was opened";
  EXPECT_EQ(db->Stats().Open, 20);

  int64_t freedId = connectionId(*held.back());
  held.pop_back();
  auto got = late.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(connectionId(**got), freedId) << "the waiter gets the connection given back";
  held.push_back(std::move(*got));

  held.clear();
  auto st = db->Stats();
  EXPECT_EQ(st.Idle, 10) << "at most 10 stay idle";
  EXPECT_EQ(st.Open, 10);
}

// The idle session is killed on the server. The next Insert must still succeed (2 + 3 = 5 rows) on
// a different session.
TEST_F(MysqlDBTest, AKilledConnectionIsReplacedAndTheNextInsertSucceeds) {
  auto db = open();
  ASSERT_TRUE(db->Insert(stortest::MakeBatch(2)));
  int64_t id;
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c);
    id = connectionId(**c);
  }
  ASSERT_EQ(stortest::MysqlExec(server, "KILL " + std::to_string(id)), "");

  auto s = db->Insert(stortest::MakeBatch(3));
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(count(), "5");
  auto c = db->Acquire();
  ASSERT_TRUE(c);
  EXPECT_NE(connectionId(**c), id);
}

// A lease whose Exec failed is not returned to the pool, so no connection stays open. A later Ping
// must still work.
TEST_F(MysqlDBTest, AConnectionThatFailsInUseIsDiscarded) {
  auto db = open();
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c);
    int64_t id = connectionId(**c);
    ASSERT_EQ(stortest::MysqlExec(server, "KILL " + std::to_string(id)), "");
    EXPECT_FALSE((*c)->Exec("DO 1", {}));
  }
  EXPECT_EQ(db->Stats().Open, 0);
  EXPECT_TRUE(db->Ping());
}

TEST_F(MysqlDBTest, TableLocksRunOnAConnection) {
  auto db = open();
  auto c = db->Acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Exec("LOCK TABLES tbl_rotate_conf WRITE", {}));
  EXPECT_TRUE((*c)->Query("SELECT COUNT(*) FROM tbl_rotate_conf", {},
                          [](std::span<const stor::Value>) { return util::Status(); }));
  ASSERT_TRUE((*c)->Exec("UNLOCK TABLES", {}));
}

// With a zero lifetime, a released connection is closed at once, and the next lease gets a new
// session.
TEST_F(MysqlDBTest, ConnectionsAreReplacedAfterTheirLifetime) {
  auto db = open(stor::MysqlPoolLimits{20, 10, 0s});
  int64_t first;
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c);
    first = connectionId(**c);
  }
  EXPECT_EQ(db->Stats().Open, 0);
  auto c = db->Acquire();
  ASSERT_TRUE(c);
  EXPECT_NE(connectionId(**c), first);
}

// Construction succeeds even with bad credentials or no server. Each Insert then fails, the error
// does not contain the password, and no connection is left open.
TEST_F(MysqlDBTest, RefusedCredentialsAndAnAbsentServerFailEachInsert) {
  auto wrong = stor::NewMysqlDB(server.User, "not-the-password", server.Addr);
  ASSERT_TRUE(wrong);
  auto s = (*wrong)->Insert(stortest::MakeBatch(1));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().msg.find("Access denied"), std::string::npos) << s.error().msg;
  EXPECT_EQ(s.error().msg.find("not-the-password"), std::string::npos);
  EXPECT_EQ((*wrong)->Stats().Open, 0);

  auto absent = stor::NewMysqlDB(server.User, server.Passwd, "127.0.0.1:1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE((*absent)->Insert(stortest::MakeBatch(1)));
  EXPECT_FALSE((*absent)->Ping());
}

}  // namespace
