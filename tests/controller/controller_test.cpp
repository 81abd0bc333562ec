/*
 * Checks the controller's entry points. Insert replaces an entry's time with the moment it was
 * received and pushes the entry onto a cache queue. InsertDB and InsertDBNoRetry hand a batch to
 * storage. A fake database counts calls, keeps the batches it stored and can be told to fail the
 * next n attempts, while LogCapture collects log lines so exact messages can be compared. Together
 * they show InsertDB trying up to three times, pausing after each failure, and InsertDBNoRetry
 * trying once.
 */
#include "controller/controller.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "cache/logcapture.hpp"
#include "controller/fakedb.hpp"
#include "stor/mysyslog/mysyslog.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Messages = std::vector<std::string>;

TEST(ControllerInsertTest, StampsTheTimeOfReceiptAndQueues) {
  cache::CacheQueue q(4);
  auto e = std::make_unique<model::Entry>();
  e->Id = 9;
  e->Time = model::Time::Local(86400, 0);  // whatever the sender claimed
  const model::Time before = model::Time::Now();
  controller::Insert(q, std::move(e));
  const model::Time after = model::Time::Now();

  std::vector<model::EntryPtr> out;
  ASSERT_EQ(q.TryPopSome(out, 4), 1u);
  EXPECT_EQ(out[0]->Id, 9);
  // The stamp must fall between the two clock readings taken around the call, so it was set on
  // receipt and not kept from the sender.
  EXPECT_LE(before, out[0]->Time);
  EXPECT_LE(out[0]->Time, after);
  EXPECT_EQ(out[0]->Time.offset, after.offset);  // shown in the local zone
}

TEST(ControllerInsertDBTest, EmptyBatchDoesNothing) {
  testlog::LogCapture log;
  testdb::ActiveFake fake;
  std::vector<model::EntryPtr> none;
  EXPECT_TRUE(controller::InsertDB(none).ok());
  EXPECT_TRUE(controller::InsertDBNoRetry(none).ok());
  EXPECT_EQ(fake.db->Calls(), 0);
  EXPECT_EQ(log.Messages(), Messages{});
}

// Each case: how many database attempts fail first, what gets stored, and the log.
TEST(ControllerInsertDBTest, RetriesUpToThreeTimesWithPauses) {
  // Each failed attempt logs the storage error with ", retry" appended, even the last one, while
  // the returned status carries the error without it.
  const std::string err = "InsertDB err: stor.Insert insert to db err: db down, retry";
  struct Case {
    int failures;
    bool ok;
    int calls;
    size_t stored;
    Messages log;
  } cases[] = {
      {0, true, 1, 1, {"call controller.InsertDB", "InsertDB ok, total: 3"}},
      {2, true, 3, 1, {"call controller.InsertDB", err, err, "InsertDB ok, total: 3"}},
      {3, false, 3, 0, {"call controller.InsertDB", err, err, err}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failures: " + std::to_string(c.failures));
    testlog::LogCapture log;
    testdb::ActiveFake fake;
    fake.db->FailNext(c.failures);
    // Entries(1, 3) makes three entries with ids 1 to 3, which the success line reports as total:
    // 3.
    auto batch = testdb::Entries(1, 3);
    auto start = Clock::now();
    util::Status st = controller::InsertDB(batch);
    // One pause of a second after every failed attempt, the last one included.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(c.failures));
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().msg, "stor.Insert insert to db err: db down");
    }
    EXPECT_EQ(fake.db->Calls(), c.calls);
    // Stored holds one element per batch the fake accepted, so a successful insert counts 1
    // however many entries the batch held.
    EXPECT_EQ(fake.db->Stored().size(), c.stored);
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST(ControllerInsertDBTest, DroppedBatchDoesNotBlockLaterOnes) {
  testlog::LogCapture log;
  testdb::ActiveFake fake;
  fake.db->FailNext(3);
  auto lost = testdb::Entries(1, 2);
  EXPECT_FALSE(controller::InsertDB(lost).ok());
  auto later = testdb::Entries(10, 2);
  EXPECT_TRUE(controller::InsertDB(later).ok());
  // Only the later batch, ids 10 and 11, was stored; the dropped batch is not held back for
  // another try.
  EXPECT_EQ(fake.db->Stored(), (std::vector<std::vector<int64_t>>{{10, 11}}));
}

// When only the syslog mirror fails, the batch is already stored: retries must not store it
// again.
TEST(ControllerInsertDBTest, MirrorFailureDoesNotStoreTwice) {
  testlog::LogCapture log;
  testdb::ActiveFake fake;
  (void)mysyslog::Init({.Enable = true, .Network = "unixgram", .Addr = "/nonexistent/qor.sock"});
  auto batch = testdb::Entries(1, 4);
  util::Status st = controller::InsertDB(batch);
  (void)mysyslog::Init({});

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg.rfind("stor.Insert insert to syslog err: ", 0), 0u) << st.error().msg;
  // The database holds the batch once, although all three attempts were made.
  EXPECT_EQ(fake.db->Stored(), (std::vector<std::vector<int64_t>>{{1, 2, 3, 4}}));
  auto errs = log.Grep("InsertDB err: ");
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& m : errs) EXPECT_EQ(m, "InsertDB err: " + st.error().msg + ", retry");
}

TEST(ControllerInsertDBTest, NoRetryMakesOneAttempt) {
  testlog::LogCapture log;
  testdb::ActiveFake fake;
  fake.db->FailNext(1);
  auto batch = testdb::Entries(1, 2);
  util::Status st = controller::InsertDBNoRetry(batch);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "stor.Insert insert to db err: db down");
  EXPECT_EQ(fake.db->Calls(), 1);
  // Without retry only the call line is logged, not the error.
  EXPECT_EQ(log.Messages(), Messages{"call controller.InsertDBNoRetry"});

  // The fake was told to fail only once, so the second call succeeds.
  EXPECT_TRUE(controller::InsertDBNoRetry(batch).ok());
  EXPECT_EQ(fake.db->Stored().size(), 1u);
}

}  // namespace
