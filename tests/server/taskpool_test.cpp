#include "server/socket/taskpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace server::socket {
namespace {

using namespace std::chrono_literals;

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

TEST(TaskPoolTest, ReusesIdleThreadsAndSurvivesThrowingTasks) {
  TaskPool pool(100);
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

TEST(TaskPoolTest, StartsATaskAtOnceWhileOthersRun) {
  // With slots free, a new task must not queue behind running ones.
  TaskPool pool(10);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.Submit([&] { gate.Pass(); });
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
  gate.Open();
  pool.Wait();
}

TEST(TaskPoolTest, NoTaskIsStrandedWhenThreadsGoToSleepAndWake) {
  // Bursts of 1 to 6 tasks with pauses between them: the threads spin out and sleep, so the
  // submits meet threads running, polling, asleep and just woken.
  TaskPool pool(4);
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

}  // namespace
}  // namespace server::socket
