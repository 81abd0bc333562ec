#include "routines/cachewatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "cache/logcapture.hpp"
#include "controller/fakedb.hpp"
#include "routines/routine.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Messages = std::vector<std::string>;
using Sizes = std::vector<size_t>;

config::CacheSettings settings(int64_t batchSize, std::chrono::seconds interval) {
  config::CacheSettings s;
  s.MaxCount = 5000;
  s.BatchSize = batchSize;
  s.Interval = interval;
  return s;
}

void fill(cache::CacheQueue& q, int64_t first, int n) {
  for (auto& e : testdb::Entries(first, n)) ASSERT_TRUE(q.Push(std::move(e), 0ms));
}

// What every test of the worker needs: a log file, a FakeDB as the back end, a queue.
struct Rig {
  testlog::LogCapture log;
  testdb::ActiveFake fake;
  cache::CacheQueue q{5000};
};

// The worker's info lines, in order.
Messages workerLines(const testlog::LogCapture& log) {
  Messages out;
  for (const auto& m : log.Messages()) {
    if (m.find("cache") != std::string::npos) out.push_back(m);
  }
  return out;
}

// 2500 entries at once with batch 1000: two size flushes at once, the rest at the tick, and
// nothing lost or reordered on the way.
TEST(CacheWatcherTest, FlushesBySizeThenAtTheTick) {
  Rig rig;
  fill(rig.q, 0, 2500);
  routines::Routine r(rig.q, settings(1000, 2s), {});
  r.Run();
  ASSERT_TRUE(rig.fake.db->WaitCalls(3));
  r.Stop();

  EXPECT_EQ(rig.fake.db->StoredSizes(), (Sizes{1000, 1000, 500}));
  std::vector<int64_t> all, want(2500);
  for (const auto& b : rig.fake.db->Stored()) all.insert(all.end(), b.begin(), b.end());
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
  EXPECT_EQ(workerLines(rig.log), (Messages{
                                      "cache.interval: 2",
                                      "cache.batch_size: 1000",
                                      "cache watcher flush 1000 entries",
                                      "cache watcher flush 1000 entries",
                                      "intervalTicker cache watcher flush 500 entries",
                                      "cacheWatcher recv exit signal, start to handle cache data",
                                      "cache watcher exit, already flush 0 entries",
                                  }));
}

TEST(CacheWatcherTest, TickWithEmptyBatchDoesNothing) {
  Rig rig;
  routines::Routine r(rig.q, settings(1000, 1s), {});
  r.Run();
  std::this_thread::sleep_for(2500ms);  // two ticks
  r.Stop();
  EXPECT_EQ(rig.fake.db->Calls(), 0);
  EXPECT_EQ(rig.log.Grep("intervalTicker"), Messages{});
  EXPECT_EQ(rig.log.Grep("controller."), Messages{});
}

TEST(CacheWatcherTest, BatchSizeBelowOneFlushesEachEntryAlone) {
  for (int64_t batchSize : {0, -5}) {
    SCOPED_TRACE("batch_size " + std::to_string(batchSize));
    Rig rig;
    fill(rig.q, 1, 3);
    routines::Routine r(rig.q, settings(batchSize, 60s), {});
    r.Run();
    ASSERT_TRUE(rig.fake.db->WaitCalls(3));
    r.Stop();
    EXPECT_EQ(rig.fake.db->Stored(), (std::vector<std::vector<int64_t>>{{1}, {2}, {3}}));
    EXPECT_EQ(rig.log.Grep("cache watcher flush 1 entries").size(), 3u);
  }
}

// A size flush does not move the tick: entries that arrive after it go out on the original
// cadence (2 s after start), not a full interval after the flush.
TEST(CacheWatcherTest, SizeFlushDoesNotResetTheTick) {
  Rig rig;
  routines::Routine r(rig.q, settings(10, 2s), {});
  auto start = Clock::now();
  r.Run();
  std::this_thread::sleep_for(1200ms);
  fill(rig.q, 0, 10);
  ASSERT_TRUE(rig.fake.db->WaitCalls(1));
  fill(rig.q, 10, 3);
  ASSERT_TRUE(rig.fake.db->WaitCalls(2));
  auto tickFlush = Clock::now() - start;
  r.Stop();
  EXPECT_EQ(rig.fake.db->StoredSizes(), (Sizes{10, 3}));
  EXPECT_LT(tickFlush, 3s);  // a reset ticker would flush at about 3.2 s
  EXPECT_EQ(rig.log.Grep("intervalTicker"),
            Messages{"intervalTicker cache watcher flush 3 entries"});
}

// The exit phase with the stop signal already raised: each case fixes what is queued.
TEST(CacheWatcherTest, ExitPhaseWritesWhatIsQueuedOnce) {
  struct Case {
    int queued;
    int failFirst;  // failing writes in the exit phase
    Sizes stored;
    int calls;
    std::string exitLine;
  } cases[] = {
      {1200, 0, {1000, 200}, 2, "cache watcher exit, already flush 1200 entries"},
      {1200, 1, {200}, 2, "cache watcher exit, already flush 1200 entries"},
      {0, 0, {}, 0, "cache watcher exit, already flush 0 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("queued " + std::to_string(c.queued) + " failFirst " +
                 std::to_string(c.failFirst));
    Rig rig;
    rig.fake.db->FailNext(c.failFirst);
    fill(rig.q, 0, c.queued);
    std::stop_source stop;
    stop.request_stop();
    auto start = Clock::now();
    routines::cacheWatcher(rig.q, settings(1000, 10s), stop.get_token());
    EXPECT_LT(Clock::now() - start, 1s);  // no retry pauses in the exit phase
    EXPECT_EQ(rig.fake.db->StoredSizes(), c.stored);
    EXPECT_EQ(rig.fake.db->Calls(), c.calls);
    EXPECT_EQ(rig.log.Grep("controller.InsertDB "), Messages{});
    EXPECT_EQ(rig.log.Grep("call controller.InsertDBNoRetry").size(), static_cast<size_t>(c.calls));
    EXPECT_EQ(workerLines(rig.log).back(), c.exitLine);
    EXPECT_EQ(rig.q.Size(), 0u);
  }
}

// Entries the worker already holds and entries still queued go out together in the exit phase:
// the stop hands the worker what is queued, and the exit phase adds what arrived after that.
TEST(CacheWatcherTest, ExitPhaseJoinsBatchAndQueue) {
  Rig rig;
  fill(rig.q, 0, 300);
  routines::Routine r(rig.q, settings(1000, 60s), {});
  r.Run();
  std::this_thread::sleep_for(20ms);  // the worker is waiting for a full batch or the tick
  fill(rig.q, 300, 50);
  r.Stop();
  EXPECT_EQ(rig.fake.db->StoredSizes(), (Sizes{350}));
  EXPECT_EQ(rig.log.Grep("call controller.InsertDBNoRetry").size(), 1u);
  EXPECT_EQ(workerLines(rig.log).back(), "cache watcher exit, already flush 350 entries");
}

// Stop while InsertDB pauses between attempts: the attempts finish first, then the exit phase.
TEST(CacheWatcherTest, StopWaitsForTheRetriesInHand) {
  Rig rig;
  rig.fake.db->FailNext(2);
  routines::Routine r(rig.q, settings(1, 60s), {});
  r.Run();
  fill(rig.q, 7, 1);
  ASSERT_TRUE(rig.fake.db->WaitCalls(1));
  r.Stop();
  EXPECT_EQ(rig.fake.db->Calls(), 3);
  EXPECT_EQ(rig.fake.db->Stored(), (std::vector<std::vector<int64_t>>{{7}}));
  long ok = rig.log.IndexOf("InsertDB ok, total: 1");
  long exit = rig.log.IndexOf("cacheWatcher recv exit signal, start to handle cache data");
  ASSERT_GE(ok, 0);
  EXPECT_LT(ok, exit);
  EXPECT_EQ(workerLines(rig.log).back(), "cache watcher exit, already flush 0 entries");
}

}  // namespace
