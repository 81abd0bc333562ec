/*
 * Tests the stor facade, which holds one process-wide back end chosen by Init or installed with
 * SetActiveForTest. Insert stores a batch in the database, then hands it to the syslog mirror; the
 * stage passed in says where to begin, and the stage pointer reports where a failure happened, so
 * a caller can retry only the step that failed. FakeDB stands in for a back end and counts stored
 * batches, and TearDown clears both the back end and the mirror so that no test sees another's
 * state.
 */
#include "stor/stor.hpp"

#include <gtest/gtest.h>

#include "stor/mysyslog/mysyslog.hpp"

namespace {

// Records how many batches reached the database; fails when told to.
class FakeDB final : public stor::DB {
 public:
  // `inserts` belongs to the test and must outlive the FakeDB.
  explicit FakeDB(int* inserts, bool fail = false) : inserts(inserts), fail(fail) {}
  // Counts a batch only when it succeeds; with `fail` set nothing is counted.
  util::Status Insert(std::span<const model::EntryPtr>) override {
    if (fail) return util::Error("disk full");
    ++*inserts;
    return {};
  }
  util::Status Ping() override { return {}; }
  util::Result<stor::QueryResult> Query(const model::QueryRequest&) override { return stor::QueryResult{}; }
  std::string_view DriverName() const override { return "fake"; }
  int64_t MaxBatchSize() const override { return 1; }

 private:
  int* inserts;
  bool fail;
};

class StorFacadeTest : public ::testing::Test {
 protected:
  // Both the active back end and the mirror settings are process-wide; resetting them here keeps
  // each test starting with no back end and the mirror off.
  void TearDown() override {
    stor::SetActiveForTest(nullptr);
    ASSERT_TRUE(mysyslog::Init(config::SyslogSettings{}));
  }
  std::vector<model::EntryPtr> batch() {
    std::vector<model::EntryPtr> b;
    b.push_back(std::make_unique<model::Entry>());
    return b;
  }
};

TEST_F(StorFacadeTest, InitRefusesOtherTypesAndOpensNothing) {
  // The type must match exactly: "SQLITE" is refused though "sqlite" is accepted, and the error
  // repeats the type as given.
  for (const char* type : {"MySQL", "sqlite4", "postgres", "SQLITE", ""}) {
    auto s = stor::Init(config::DbSettings{type, "/tmp/x.db", "qor", "pw"}, {});
    ASSERT_FALSE(s) << type;
    EXPECT_EQ(s.error().msg, std::string("unsupported database type: ") + type);
    EXPECT_EQ(stor::Active(), nullptr) << type;
  }
}

TEST_F(StorFacadeTest, InitPicksTheBackEndWithoutContactingIt) {
  struct {
    const char* type;
    const char* addr;
    const char* driver;
  } cases[] = {
      {"sqlite", "/nonexistent-dir/audit.db", "sqlite"},
      {"sqlite3", "/nonexistent-dir/audit.db", "sqlite"},
      // Port 1 on loopback: nothing listens; Init must still succeed.
      {"mysql", "127.0.0.1:1", "mysql"},
  };
  for (const auto& c : cases) {
    // Each case installs a back end, so the previous one is cleared first.
    stor::SetActiveForTest(nullptr);
    ASSERT_TRUE(stor::Init(config::DbSettings{c.type, c.addr, "qor", "pw"}, {})) << c.type;
    ASSERT_NE(stor::Active(), nullptr);
    EXPECT_EQ(stor::Active()->DriverName(), c.driver);
  }
}

TEST_F(StorFacadeTest, EmptySqliteAddressIsRefused) {
  auto s = stor::Init(config::DbSettings{"sqlite3", "", "", ""}, {});
  ASSERT_FALSE(s);
  // The message names the configuration key db.addr rather than the value.
  EXPECT_NE(s.error().msg.find("db.addr"), std::string::npos) << s.error().msg;
  EXPECT_EQ(stor::Active(), nullptr);
}

TEST_F(StorFacadeTest, EnabledMirrorFailsStartUp) {
  config::SyslogSettings syslog;
  syslog.Enable = true;
  auto s = stor::Init(config::DbSettings{"sqlite3", "/tmp/x.db", "", ""}, syslog);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "syslog mirror is not built yet");
}

TEST_F(StorFacadeTest, WithoutBackEndEverythingFails) {
  auto b = batch();
  // Starting from kMirror proves that the failure writes kDatabase back.
  stor::InsertStage at = stor::InsertStage::kMirror;
  auto s = stor::Insert(b, stor::InsertStage::kDatabase, &at);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "database didn't init");
  EXPECT_EQ(at, stor::InsertStage::kDatabase);
  auto q = stor::Query(model::QueryRequest{});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().msg, "database didn't init");
}

TEST_F(StorFacadeTest, DatabaseFailureIsWrappedAndNamesTheStep) {
  int inserts = 0;
  stor::SetActiveForTest(std::make_unique<FakeDB>(&inserts, true));
  auto b = batch();
  stor::InsertStage at = stor::InsertStage::kMirror;
  auto s = stor::Insert(b, stor::InsertStage::kDatabase, &at);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "stor.Insert insert to db err: disk full");
  EXPECT_EQ(at, stor::InsertStage::kDatabase);
}

// A batch that reached the database but not the mirror reports kMirror; a retry beginning at
// kMirror skips the database, so inserts stays at 1, while a call with the default stage stores
// again.
TEST_F(StorFacadeTest, MirrorFailureAfterStoringIsRetriedWithoutStoringAgain) {
  int inserts = 0;
  stor::SetActiveForTest(std::make_unique<FakeDB>(&inserts));
  config::SyslogSettings syslog;
  syslog.Enable = true;
  (void)mysyslog::Init(syslog);  // the mirror is on but cannot write yet
  auto b = batch();

  stor::InsertStage at = stor::InsertStage::kDatabase;
  auto s = stor::Insert(b, stor::InsertStage::kDatabase, &at);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "stor.Insert insert to syslog err: syslog mirror is not built yet");
  EXPECT_EQ(at, stor::InsertStage::kMirror);
  EXPECT_EQ(inserts, 1);

  EXPECT_FALSE(stor::Insert(b, stor::InsertStage::kMirror, &at));
  EXPECT_EQ(inserts, 1) << "a retry from the mirror must not store the batch again";

  // Turning the mirror off lets the same retry succeed without touching the database.
  ASSERT_TRUE(mysyslog::Init(config::SyslogSettings{}));
  EXPECT_TRUE(stor::Insert(b, stor::InsertStage::kMirror));
  EXPECT_EQ(inserts, 1);
  EXPECT_TRUE(stor::Insert(b));
  EXPECT_EQ(inserts, 2);
}

}  // namespace
