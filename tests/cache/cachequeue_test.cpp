#include "cache/cachequeue.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
