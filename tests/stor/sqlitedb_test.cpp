#include "stor/sqlitedb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "stor/schema.hpp"
#include "testdb.hpp"

namespace {

class SqliteDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.Path() + "/audit.db";
  }
  void createTables() {
    ASSERT_EQ(stortest::SqliteExec(file, std::string(stor::SchemaScript(stor::Engine::kSqlite))), "");
  }
  std::unique_ptr<stor::SqliteDB> open(const std::string& addr) {
    auto d = stor::NewSqliteDB(addr);
    EXPECT_TRUE(d) << d.error().msg;
    return d ? std::move(*d) : nullptr;
  }
  std::string journalMode() { return *stortest::SqliteRows(file, "PRAGMA journal_mode").at(0).at(0); }

  stortest::TempDir dir;
  std::string file;
};

TEST(SqliteConnStringTest, SuffixUnlessTheAddressEndsInQuestionMark) {
  struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"/var/lib/audit/audit.db", "/var/lib/audit/audit.db?cache=shared&mode=rwc&_journal_mode=WAL"},
      {"127.0.0.1:3306", "127.0.0.1:3306?cache=shared&mode=rwc&_journal_mode=WAL"},
      {"/var/lib/audit/audit.db?", "/var/lib/audit/audit.db?"},
      {"file:/tmp/a.db?mode=ro&?", "file:/tmp/a.db?mode=ro&?"},
  };
  for (const auto& c : cases) EXPECT_EQ(stor::SqliteConnString(c.addr), c.want);
}

TEST_F(SqliteDBTest, OpensNothingUntilUsedThenCreatesTheFileInWalMode) {
  auto db = open(file);
  ASSERT_TRUE(db);
  EXPECT_FALSE(std::filesystem::exists(file));
  auto s = db->Insert(stortest::MakeBatch(1));
  ASSERT_FALSE(s) << "no tables yet";
  EXPECT_EQ(s.error().msg, "no such table: tbl_audit_log");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(journalMode(), "wal");
}

TEST_F(SqliteDBTest, OptionsOfTheConnectionString) {
  createTables();
  // Ending in "?": taken as it is, so the file keeps its rollback journal.
  {
    auto db = open(file + "?");
    ASSERT_TRUE(db->Insert(stortest::MakeBatch(1)));
    EXPECT_EQ(journalMode(), "delete");
  }
  // mode=ro refuses writes; the URI form is handed to SQLite with its own mode.
  for (std::string addr : {file + "?mode=ro&?", "file:" + file + "?mode=ro&?"}) {
    auto db = open(addr);
    auto s = db->Insert(stortest::MakeBatch(1));
    ASSERT_FALSE(s) << addr;
    EXPECT_NE(s.error().msg.find("readonly"), std::string::npos) << s.error().msg;
    EXPECT_TRUE(db->Ping()) << addr;
  }
  // mode=rw does not create a missing file.
  {
    auto db = open(dir.Path() + "/missing.db?mode=rw&?");
    EXPECT_FALSE(db->Ping());
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing.db"));
  }
  for (const char* bad : {"?mode=bogus&?", "?_journal_mode=fancy&?"}) {
    auto d = stor::NewSqliteDB(file + bad);
    ASSERT_FALSE(d) << bad;
  }
}

TEST_F(SqliteDBTest, AnOpenReaderDoesNotBlockABatchInsert) {
  createTables();
  // The default suffix asks for shared cache and WAL: shared cache must stay off (it would fail
  // the insert at once with a table lock) and WAL must be on (else the insert would wait out the
  // busy timeout and fail).
  auto db = open(file);
  ASSERT_TRUE(db->Insert(stortest::MakeBatch(2)));
  auto reader = db->Acquire();
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec("BEGIN", {}));
  auto countOn = [](stor::Conn& c) {
    int64_t n = -1;
    EXPECT_TRUE(c.Query("SELECT COUNT(*) FROM tbl_audit_log", {}, [&](std::span<const stor::Value> row) {
      n = std::get<int64_t>(row[0]);
      return util::Status();
    }));
    return n;
  };
  EXPECT_EQ(countOn(**reader), 2);

  auto s = db->Insert(stortest::MakeBatch(3));
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(countOn(**reader), 2) << "the reader keeps its snapshot";
  ASSERT_TRUE((*reader)->Exec("COMMIT", {}));
  EXPECT_EQ(countOn(**reader), 5);
}

TEST_F(SqliteDBTest, WithARollbackJournalTheSameReaderBlocksTheInsert) {
  createTables();
  auto db = open(file + "?");
  auto reader = db->Acquire();
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec("BEGIN", {}));
  ASSERT_TRUE((*reader)->Query("SELECT COUNT(*) FROM tbl_audit_log", {},
                               [](std::span<const stor::Value>) { return util::Status(); }));
  auto s = db->Insert(stortest::MakeBatch(1));  // waits out the 5 s busy timeout
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "database is locked");
}

TEST_F(SqliteDBTest, ALeaseLeftInATransactionIsRolledBackWhenReturned) {
  createTables();
  auto db = open(file);
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("BEGIN IMMEDIATE", {}));
  }
  // The write lock was released with the lease; the insert goes through at once.
  ASSERT_TRUE(db->Insert(stortest::MakeBatch(1)));
}

TEST_F(SqliteDBTest, ConcurrentWritersAllSucceed) {
  createTables();
  auto db = open(file);
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!db->Insert(stortest::MakeBatch(50))) ++failures;
        auto q = db->Acquire();
        if (!q || !(*q)->Query("SELECT COUNT(*) FROM tbl_audit_log", {},
                                [](std::span<const stor::Value>) { return util::Status(); }))
          ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*stortest::SqliteRows(file, "SELECT COUNT(*) FROM tbl_audit_log").at(0).at(0), "4000");
}

}  // namespace
