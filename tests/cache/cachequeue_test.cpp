#include "cache/cachequeue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/logcapture.hpp"
#include "model/format.hpp"

namespace {

using namespace std::chrono_literals;
using cache::CacheQueue;
using model::EntryPtr;
using Clock = std::chrono::steady_clock;

EntryPtr entry(int64_t id) {
  auto e = std::make_unique<model::Entry>();
  e->Id = id;
  e->Subject = "user" + std::to_string(id);
  return e;
}

std::vector<int64_t> ids(const std::vector<EntryPtr>& v) {
  std::vector<int64_t> out;
  for (const auto& e : v) out.push_back(e->Id);
  return out;
}

std::vector<EntryPtr> drain(CacheQueue& q) {
  std::vector<EntryPtr> out;
  q.TryPopSome(out, q.MaxSize() + 100);
  return out;
}

// Spins until `pred` holds; fails the test after a generous limit instead of hanging.
template <class Pred>
void waitFor(Pred pred) {
  auto limit = Clock::now() + 10s;
  while (!pred()) {
    ASSERT_LT(Clock::now(), limit) << "condition never came true";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(CacheQueueTest, EntriesLeaveInOrderAndChunksRespectMax) {
  CacheQueue q(10);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.Push(entry(i)));
  std::vector<EntryPtr> out;
  EXPECT_EQ(q.PopSome(out, 3, Clock::now() + 1s, {}), 3u);
  EXPECT_EQ(q.TryPopSome(out, 10), 2u);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.TryPopSome(out, 10), 0u);
}

TEST(CacheQueueTest, FullQueueDropsAfterTheWaitWithWarning) {
  testlog::LogCapture log;
  CacheQueue q(2);
  ASSERT_TRUE(q.Push(entry(1)));
  ASSERT_TRUE(q.Push(entry(2)));
  auto dropped = entry(3);
  const std::string form = model::FormatV(*dropped);
  auto start = Clock::now();
  EXPECT_FALSE(q.Push(std::move(dropped), 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(log.Grep("drop entry"),
            (std::vector<std::string>{"cache queue is full, drop entry: " + form}));
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(CacheQueueTest, WaitingProducerIsQueuedWhenRoomFrees) {
  CacheQueue q(1);
  ASSERT_TRUE(q.Push(entry(1)));
  bool pushed = false;
  std::thread producer([&] { pushed = q.Push(entry(2), 10s); });
  waitFor([&] { return q.Waiting() == 1; });
  std::vector<EntryPtr> out;
  q.TryPopSome(out, 1);
  producer.join();
  EXPECT_TRUE(pushed);
  q.TryPopSome(out, 1);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{1, 2}));
}

// Waiters get room in the order they began to wait, and a producer that arrives when room
// appears does not take it from them.
TEST(CacheQueueTest, WaitersAreServedInArrivalOrder) {
  CacheQueue q(1);
  ASSERT_TRUE(q.Push(entry(0)));
  std::vector<std::thread> producers;
  for (int i = 1; i <= 4; ++i) {
    producers.emplace_back([&q, i] { EXPECT_TRUE(q.Push(entry(i), 10s)); });
    waitFor([&] { return q.Waiting() == static_cast<size_t>(i); });
  }
  std::vector<EntryPtr> out;
  for (int i = 0; i < 4; ++i) {
    q.TryPopSome(out, 1);
    // The freed slot already belongs to the oldest waiter.
    EXPECT_FALSE(q.Push(entry(100 + i), 0ms));
  }
  for (auto& p : producers) p.join();
  q.TryPopSome(out, 1);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// A waiter that gives up leaves the line; the room then goes to the next one.
TEST(CacheQueueTest, TimedOutWaiterLeavesTheLine) {
  CacheQueue q(1);
  ASSERT_TRUE(q.Push(entry(0)));
  bool first = true, second = false;
  std::thread a([&] { first = q.Push(entry(1), 50ms); });
  waitFor([&] { return q.Waiting() == 1; });
  std::thread b([&] { second = q.Push(entry(2), 10s); });
  a.join();
  waitFor([&] { return q.Waiting() == 1; });
  std::vector<EntryPtr> out;
  q.TryPopSome(out, 1);
  b.join();
  q.TryPopSome(out, 1);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{0, 2}));
}

TEST(CacheQueueTest, ClosedQueueDropsAtOnceAndWakesWaiters) {
  testlog::LogCapture log;
  CacheQueue q(1);
  ASSERT_TRUE(q.Push(entry(1)));
  bool waited = true;
  std::thread producer([&] { waited = q.Push(entry(2), 10s); });
  waitFor([&] { return q.Waiting() == 1; });
  auto start = Clock::now();
  q.Close();
  producer.join();
  EXPECT_FALSE(waited);
  EXPECT_FALSE(q.Push(entry(3)));  // the 10 s default: must not wait at all
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(log.Grep("drop entry").size(), 2u);
  EXPECT_EQ(log.Grep("cache queue is closed, drop entry: ").size(), 2u);
  // What was queued before Close stays for the consumer, who is never made to wait.
  std::vector<EntryPtr> out;
  EXPECT_EQ(q.PopSome(out, 10, Clock::now() + 10s, {}), 1u);
  EXPECT_EQ(q.PopSome(out, 10, Clock::now() + 10s, {}), 0u);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(CacheQueueTest, PopSomeEndsOnDeadlineStopOrEntry) {
  CacheQueue q(4);
  std::vector<EntryPtr> out;

  auto start = Clock::now();
  EXPECT_EQ(q.PopSome(out, 4, start + 100ms, {}), 0u);
  EXPECT_GE(Clock::now() - start, 100ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(q.PopSome(out, 4, Clock::now() + 10s, stop.get_token()), 0u);
  stopper.join();

  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    q.Push(entry(7));
  });
  EXPECT_EQ(q.PopSome(out, 4, Clock::now() + 10s, {}), 1u);
  producer.join();
  EXPECT_EQ(ids(out), (std::vector<int64_t>{7}));
}

// A consumer that asks for several entries sleeps through smaller arrivals until it has them,
// the deadline passes, or a producer has to wait for room.
TEST(CacheQueueTest, PopSomeWaitsForItsCountOrAWaitingProducer) {
  CacheQueue q(4);
  std::vector<EntryPtr> out;
  ASSERT_TRUE(q.Push(entry(1)));
  auto start = Clock::now();
  EXPECT_EQ(q.PopSome(out, 4, start + 150ms, {}, 3), 1u);  // one is not enough: the deadline
  EXPECT_GE(Clock::now() - start, 150ms);

  std::thread producer([&] {
    for (int i = 2; i <= 4; ++i) {
      std::this_thread::sleep_for(20ms);
      q.Push(entry(i));
    }
  });
  EXPECT_EQ(q.PopSome(out, 4, Clock::now() + 10s, {}, 3), 3u);  // woken by the third
  producer.join();

  // More asked for than the queue can hold: a full queue wakes it, so producers never stall.
  for (int i = 5; i <= 8; ++i) ASSERT_TRUE(q.Push(entry(i)));
  std::thread blocked([&] { q.Push(entry(9)); });
  start = Clock::now();
  EXPECT_EQ(q.PopSome(out, 10, start + 10s, {}, 100), 4u);
  EXPECT_LT(Clock::now() - start, 5s);
  blocked.join();
  EXPECT_EQ(drain(q).size(), 1u);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Many producers against one consumer: nothing lost, nothing doubled, each producer's own
// entries stay in its order.
TEST(CacheQueueTest, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 8, kEach = 2000;
  CacheQueue q(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(entry(p * kEach + i), 10s));
    });
  }
  std::vector<EntryPtr> out;
  while (out.size() < static_cast<size_t>(kProducers * kEach)) {
    q.PopSome(out, 50, Clock::now() + 10s, {});
  }
  for (auto& p : producers) p.join();
  std::vector<int64_t> last(kProducers, -1);
  for (const auto& e : out) {
    int p = static_cast<int>(e->Id / kEach);
    EXPECT_GT(e->Id, last[p]);
    last[p] = e->Id;
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], p * kEach + kEach - 1);
}

// Outcomes of parked pushes, by entry id; -1 while none came.
struct Outcomes {
  std::mutex mu;
  std::map<int64_t, int> got;  // 1 queued, 0 dropped
  int calls = 0;
  CacheQueue::Done For(int64_t id) {
    got[id] = -1;
    return [this, id](bool queued) {
      std::lock_guard lock(mu);
      got[id] = queued ? 1 : 0;
      ++calls;
    };
  }
  int Of(int64_t id) {
    std::lock_guard lock(mu);
    return got[id];
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(CacheQueueParkTest, RoomAndNobodyWaitingQueuesInline) {
  CacheQueue q(2);
  Outcomes o;
  q.PushOrPark(entry(1), Clock::now() + 10s, o.For(1));
  EXPECT_EQ(o.Of(1), 1);  // before the call returned
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{1}));
}

// The lazy form asks for its Done only when the entry has to wait: queued at once, dropped by
// a closed queue, or parked (and then told the outcome like the plain form).
TEST(CacheQueueParkTest, LazyFormAsksForDoneOnlyWhenTheEntryWaits) {
  testlog::LogCapture log;
  CacheQueue q(1);
  Outcomes o;
  int asked = 0;
  auto park = [&](int64_t id) {
    return [&, id] {
      ++asked;
      return o.For(id);
    };
  };
  auto e1 = entry(1);
  EXPECT_EQ(q.PushOrPark(e1, Clock::now() + 10s, park(1)), CacheQueue::Outcome::kQueued);
  EXPECT_EQ(asked, 0);
  auto e2 = entry(2);
  EXPECT_EQ(q.PushOrPark(e2, Clock::now() + 10s, park(2)), CacheQueue::Outcome::kParked);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(o.Of(2), -1);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{1}));
  EXPECT_EQ(o.Of(2), 1);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{2}));

  q.Close();
  auto e3 = entry(3);
  EXPECT_EQ(q.PushOrPark(e3, Clock::now() + 10s, park(3)), CacheQueue::Outcome::kDropped);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.Grep("cache queue is closed, drop entry: ").size(), 1u);
}

// Parked and blocked producers share one line: whatever kind, room goes to the one that began
// to wait first, and a newcomer never overtakes either kind.
TEST(CacheQueueParkTest, ParkedAndBlockedProducersAreServedInTheOrderTheyBeganToWait) {
  CacheQueue q(1);
  Outcomes o;
  ASSERT_TRUE(q.Push(entry(0)));
  std::vector<std::thread> blocked;
  for (int i = 1; i <= 6; ++i) {
    if (i % 2 == 0) {
      blocked.emplace_back([&q, i] { EXPECT_TRUE(q.Push(entry(i), 10s)); });
    } else {
      q.PushOrPark(entry(i), Clock::now() + 10s, o.For(i));
    }
    waitFor([&] { return q.Waiting() == static_cast<size_t>(i); });
  }
  std::vector<EntryPtr> out;
  for (int i = 0; i < 6; ++i) {
    q.TryPopSome(out, 1);
    EXPECT_FALSE(q.Push(entry(100 + i), 0ms));
    q.PushOrPark(entry(200 + i), Clock::now(), o.For(200 + i));  // parks, expires at once
  }
  for (auto& t : blocked) t.join();
  waitFor([&] { return o.Calls() == 9; });  // the late ones expired behind the line
  q.TryPopSome(out, 1);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  for (int i : {1, 3, 5}) EXPECT_EQ(o.Of(i), 1) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o.Of(200 + i), 0) << i;
}

TEST(CacheQueueParkTest, ParkedEntryIsDroppedAtItsDeadlineWithWarning) {
  testlog::LogCapture log;
  CacheQueue q(1);
  Outcomes o;
  ASSERT_TRUE(q.Push(entry(0)));
  auto late = entry(2);
  const std::string form = model::FormatV(*late);
  const auto start = Clock::now();
  q.PushOrPark(entry(1), start + 10s, o.For(1));
  q.PushOrPark(std::move(late), start + 150ms, o.For(2));  // an earlier deadline behind
  EXPECT_EQ(q.Waiting(), 2u);
  waitFor([&] { return o.Of(2) == 0; });
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(log.Grep("drop entry"),
            (std::vector<std::string>{"cache queue is full, drop entry: " + form}));
  EXPECT_EQ(o.Of(1), -1);  // still in line
  EXPECT_EQ(q.Waiting(), 1u);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{0}));
  EXPECT_EQ(o.Of(1), 1);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{1}));
}

TEST(CacheQueueParkTest, CloseDropsParkedEntriesAndLaterOnesAtOnce) {
  testlog::LogCapture log;
  CacheQueue q(1);
  Outcomes o;
  ASSERT_TRUE(q.Push(entry(0)));
  q.PushOrPark(entry(1), Clock::now() + 10s, o.For(1));
  q.PushOrPark(entry(2), Clock::now() + 10s, o.For(2));
  q.Close();
  EXPECT_EQ(o.Of(1), 0);
  EXPECT_EQ(o.Of(2), 0);
  q.PushOrPark(entry(3), Clock::now() + 10s, o.For(3));
  EXPECT_EQ(o.Of(3), 0);
  EXPECT_EQ(log.Grep("cache queue is closed, drop entry: ").size(), 3u);
  EXPECT_EQ(log.Grep("drop entry").size(), 3u);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{0}));
}

// A consumer waiting for a batch wakes for a parked producer as it does for a blocked one.
TEST(CacheQueueParkTest, ParkedProducerWakesAWaitingConsumer) {
  CacheQueue q(1);
  Outcomes o;
  ASSERT_TRUE(q.Push(entry(0)));
  std::vector<EntryPtr> out;
  const auto start = Clock::now();
  std::thread consumer([&] { q.PopSome(out, 10, start + 10s, {}, 5); });
  std::this_thread::sleep_for(20ms);
  q.PushOrPark(entry(1), start + 10s, o.For(1));
  consumer.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ids(out), (std::vector<int64_t>{0}));
  EXPECT_EQ(o.Of(1), 1);
  EXPECT_EQ(ids(drain(q)), (std::vector<int64_t>{1}));
}

// A queue destroyed with entries parked drops them and joins its timer thread.
TEST(CacheQueueParkTest, DestroyedQueueDropsParkedEntries) {
  Outcomes o;
  {
    CacheQueue q(1);
    ASSERT_TRUE(q.Push(entry(0)));
    q.PushOrPark(entry(1), Clock::now() + 10s, o.For(1));
  }
  EXPECT_EQ(o.Of(1), 0);
}

}  // namespace
