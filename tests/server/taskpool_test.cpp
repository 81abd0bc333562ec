#include "server/socket/taskpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache/cachequeue.hpp"
#include "util/blocking.hpp"

namespace server::socket {
namespace {

using namespace std::chrono_literals;

// Long enough that no test finishes while the watchdog could step in.
constexpr TaskPoolTiming kNoWatchdog{std::chrono::hours(1), std::chrono::hours(1)};

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(TaskPoolTest, RunsAtMostLimitAndSubmitWaitsForASlot) {
  TaskPool pool(3);
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    pool.Submit([&] {
      ++started;
      gate.Pass();
    });

  std::atomic<bool> fourthSubmitted{false};
  std::thread submitter([&] {
    pool.Submit([&] { ++started; });
    fourthSubmitted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.load(), 3);
  EXPECT_FALSE(fourthSubmitted.load()) << "Submit must wait while every slot is taken";
  EXPECT_EQ(pool.Threads(), 3u);

  gate.Open();
  submitter.join();
  pool.Wait();
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(pool.Threads(), 3u) << "the fourth task reuses a thread";
}

// AwaitPermits tells how many tasks may go in at once (at most the asked number, never more
// than are free) and waits while none is; a batch Submit of that many does not wait.
TEST(TaskPoolTest, AwaitPermitsCountsFreePermitsAndBatchSubmitUsesThem) {
  TaskPool pool(5, kNoWatchdog);
  EXPECT_EQ(pool.AwaitPermits(16), 5u);
  EXPECT_EQ(pool.AwaitPermits(2), 2u);

  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> batch;
  for (int i = 0; i < 4; ++i) {
    batch.emplace_back([&] {
      gate.Pass();
      ++ran;
    });
  }
  pool.Submit(std::span(batch));
  EXPECT_EQ(pool.AwaitPermits(16), 1u) << "four of five permits are out";

  batch.assign(1, [&] {
    gate.Pass();
    ++ran;
  });
  pool.Submit(std::span(batch));
  std::atomic<bool> awaited{false};
  std::thread reader([&] {
    EXPECT_GE(pool.AwaitPermits(16), 1u);  // returns once one is back
    awaited = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(awaited.load()) << "AwaitPermits must wait while every permit is out";
  gate.Open();
  pool.Wait();
  reader.join();
  EXPECT_EQ(ran.load(), 5);
}

// A kept permit stays out after its task returns: Submit waits for it, and Wait too, until it
// is released from another thread; moving it hands it over without releasing it.
TEST(TaskPoolTest, KeptPermitOutlivesItsTaskUntilReleased) {
  TaskPool pool(2, kNoWatchdog);
  std::mutex mu;
  std::vector<TaskPool::Permit> kept;
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      auto p = pool.Keep();
      std::lock_guard lock(mu);
      kept.push_back(std::move(p));
    });
  }
  std::atomic<bool> third{false}, waited{false};
  std::thread submitter([&] { pool.Submit([&] { third = true; }); });
  std::thread waiter([&] {
    pool.Wait();
    waited = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third.load()) << "both permits are kept";
  EXPECT_FALSE(waited.load());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 2u);
    TaskPool::Permit moved = std::move(kept[0]);
    kept[0].Release();  // moved from: gives back nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third.load()) << "the moved permit is still out";
  }  // `moved` goes here, and its permit with it
  submitter.join();
  for (int i = 0; i < 1000 && !third; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(waited.load()) << "one permit is still kept";
  kept[1].Release();
  waiter.join();
  EXPECT_TRUE(third.load());
  EXPECT_TRUE(waited.load());
}

TEST(TaskPoolTest, ReusesIdleThreadsAndSurvivesThrowingTasks) {
  // Without the watchdog, which on a loaded machine may rightly add a thread for a task that
  // the idle one is slow to take.
  TaskPool pool(100, kNoWatchdog);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    pool.Submit([&] { ++done; });
    pool.Wait();
  }
  pool.Submit([] { throw std::runtime_error("boom"); });
  pool.Wait();
  pool.Submit([&] { ++done; });
  pool.Wait();
  EXPECT_EQ(done.load(), 51);
  EXPECT_EQ(pool.Threads(), 1u) << "sequential tasks need one thread";
}

TEST(TaskPoolTest, WaitReturnsOnlyOnceTheTasksCapturesAreGone) {
  // Captures may refer to what the caller tears down after Wait, such as the server's socket.
  TaskPool pool(8);
  auto token = std::make_shared<std::atomic<int>>(0);  // tasks run in parallel
  for (int i = 0; i < 200; ++i) pool.Submit([token] { ++*token; });
  pool.Wait();
  EXPECT_EQ(*token, 200);
  EXPECT_EQ(token.use_count(), 1);
}

// A task that is blocked must not hold up a later one while a permit is free: at once when it
// waits inside a BlockingScope, within the watchdog's bound when it waits without one.
TEST(TaskPoolTest, ALaterTaskRunsWhileEarlierOnesAreBlocked) {
  struct Case {
    std::string name;
    TaskPoolTiming timing;
    int blocked;  // tasks blocked before the later one is submitted
    // Blocks until the returned release function is called.
    std::function<void(std::function<void()>& block, std::function<void()>& release)> make;
  };
  auto atGate = [](bool inScope) {
    return [inScope](std::function<void()>& block, std::function<void()>& release) {
      auto gate = std::make_shared<Gate>();
      block = [gate, inScope] {
        if (!inScope) return gate->Pass();
        util::BlockingScope blocking;
        gate->Pass();
      };
      release = [gate] { gate->Open(); };
    };
  };
  auto inFullQueue = [](std::function<void()>& block, std::function<void()>& release) {
    auto queue = std::make_shared<cache::CacheQueue>(1);
    queue->Push(std::make_unique<model::Entry>());
    block = [queue] { queue->Push(std::make_unique<model::Entry>(), 30s); };
    release = [queue] {
      std::vector<model::EntryPtr> out;
      while (queue->Waiting() > 0) queue->TryPopSome(out, 100);
    };
  };
  const std::vector<Case> cases = {
      {"one task in a scope", kNoWatchdog, 1, atGate(true)},
      {"many tasks in scopes", kNoWatchdog, 6, atGate(true)},
      {"producers waiting for room in the cache queue", kNoWatchdog, 3, inFullQueue},
      {"one task blocked without a scope", {20ms, 1h}, 1, atGate(false)},
      {"many tasks blocked without a scope", {20ms, 1h}, 6, atGate(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPool pool(10, c.timing);
    std::function<void()> block, release;
    c.make(block, release);
    std::atomic<int> entered{0};
    for (int i = 0; i < c.blocked; ++i)
      pool.Submit([&] {
        ++entered;
        block();
      });
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(entered.load(), c.blocked) << "every blocked task started as well";
    release();
    pool.Wait();
  }
}

TEST(TaskPoolTest, TasksThatNeverBlockUseNoMoreThreadsThanProcessors) {
  // However many permits are free, more threads than processors only compete for them.
  TaskPool pool(100, kNoWatchdog);
  std::atomic<int> done{0};
  for (int i = 0; i < 3000; ++i)
    pool.Submit([&] {
      auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      ++done;
    });
  pool.Wait();
  EXPECT_EQ(done.load(), 3000);
  const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_LE(pool.Threads(), processors);
}

TEST(TaskPoolTest, ScopesLeaveTheCountOfAwakeThreadsBalanced) {
  // A scope that left a sleeping thread counted awake would strand the next task, with the
  // watchdog out of the way. Nested scopes, and scopes on threads outside the pool, count too.
  { util::BlockingScope onTheTestThread; }
  TaskPool pool(4, kNoWatchdog);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&] {
      util::BlockingScope outer;
      {
        util::BlockingScope inner;
      }
      ++done;
    });
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1; })) << "task " << i;
  }
  pool.Wait();
}

TEST(TaskPoolTest, NoTaskIsStrandedWhenThreadsGoToSleepAndWake) {
  // Bursts of 1 to 6 tasks with pauses between them: the threads spin out and sleep, so the
  // submits meet threads running, polling, asleep and just woken.
  TaskPool pool(4, kNoWatchdog);
  std::atomic<int> done{0};
  int submitted = 0;
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i <= round % 6; ++i, ++submitted) pool.Submit([&] { ++done; });
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (done < submitted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50us);
    ASSERT_EQ(done.load(), submitted) << "a task was left waiting in round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 4)));
  }
  pool.Wait();
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(TaskPoolTest, ThreadsIdleTooLongEndButOneStays) {
  TaskPool pool(10, {std::chrono::hours(1), 50ms});
  Gate gate;
  for (int i = 0; i < 5; ++i)
    pool.Submit([&] {
      util::BlockingScope blocking;
      gate.Pass();
    });
  ASSERT_TRUE(eventually([&] { return pool.Threads() == 5; }));
  gate.Open();
  pool.Wait();
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.Threads(), 1u);

  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) pool.Submit([&] { ++done; });
  pool.Wait();
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace server::socket
