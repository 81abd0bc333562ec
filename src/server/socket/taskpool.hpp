#pragma once
// TaskPool runs tasks on reusable threads, at most `limit` tasks at once; each queued or running
// task holds one permit. Submit waits until a permit is free, then queues the task.
//
// A thread is awake (running a task, or idle and not yet asleep), blocked (running a task that
// is inside a util::BlockingScope) or asleep. Submit wakes or starts a thread only when the
// queue needs one: when no thread is awake, or when more tasks are queued than the awake
// threads will take soon and fewer threads are awake than the processors less the one the
// busy submitter keeps (at least one thread, whatever the count). A task entering a
// BlockingScope hands the queue on by the same rule, so no task waits behind a blocked one
// while a permit is free. Whatever the threads do (preempted for long, or blocked without a
// scope), a queued task waits at most about twice `stallAfter` while no thread takes any task:
// then a thread is woken or started for it, beyond the processor count if need be.
// Threads grow up to `limit`; one asleep for `idleExit` ends, unless it is the last.
//
// A finished task's function object is destroyed a little later, mostly by the next Submit on
// the thread that made it; Wait returns only once every one is gone.
//
// AwaitPermits and Submit are called from one thread (the read loop); Wait from any; the
// destructor after the last Submit. A task that throws is logged; its permit comes back on every path, unless the
// task kept it (Keep).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace server::socket {

struct TaskPoolTiming {
  std::chrono::microseconds stallAfter{1000};
  std::chrono::milliseconds idleExit{30000};
};

class TaskPool {
 public:
  // A permit kept past the end of the task that took it (see Keep). Move-only; the permit
  // comes back on Release or destruction, from any thread.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : pool(std::exchange(o.pool, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        pool = std::exchange(o.pool, nullptr);
      }
      return *this;
    }
    ~Permit() { Release(); }
    void Release();

   private:
    friend class TaskPool;
    explicit Permit(TaskPool* pool) : pool(pool) {}
    TaskPool* pool = nullptr;
  };

  explicit TaskPool(size_t limit, TaskPoolTiming timing = {});
  ~TaskPool();  // waits for the tasks in hand, then joins the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);
  // Waits until a permit is free, then returns how many are free, at most `most` (and at
  // least 1). Tasks finishing meanwhile only add to the count, so a Submit of that many tasks
  // right after does not wait.
  size_t AwaitPermits(size_t most);
  // Queues every task of `tasks` (moved from) under one lock, each holding a permit; waits
  // until that many permits are free. At most `limit` tasks at once.
  void Submit(std::span<std::function<void()>> tasks);
  // Called by a running task: its permit stays out after the task returns, until the returned
  // Permit lets go of it. Work finishing elsewhere holds a permit without holding a thread.
  Permit Keep();
  // Returns once no task is queued or running and no kept permit is out.
  void Wait();
  size_t Threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker;
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };

  void waitForPermitsLocked(std::unique_lock<std::mutex>& lock, size_t count);
  void work(Worker& self);
  bool sleepLocked(std::unique_lock<std::mutex>& lock, Worker& self);
  void finishLocked();
  bool needsThreadLocked() const;
  bool stalledLocked(Clock::time_point now) const;
  Worker* wakeLocked();
  void spawnLocked();
  void runHereLocked(std::unique_lock<std::mutex>& lock);
  void enterBlocking();
  void leaveBlocking();
  void watch();

  const size_t limit;
  const TaskPoolTiming timing;
  const size_t awakeCap;  // awake threads that the processors beside the submitter keep busy
  mutable std::mutex mu;
  std::condition_variable permitFree;  // the submitter waits here when every permit is out
  std::condition_variable allDone;     // nothing queued or running
  std::condition_variable watchWake;   // the watchdog's timer and wake-up
  std::deque<Queued> pending;          // guarded by mu
  size_t running = 0;                  // tasks taken, blocked or not; guarded by mu
  size_t kept = 0;                     // permits kept past their task; guarded by mu
  size_t disposing = 0;                // spent tasks being destroyed off the lock; guarded by mu
  size_t awake = 0;                    // guarded by mu
  bool submitterWaiting = false;       // guarded by mu
  // The last time a thread took a task, or a stalled queue was handed a thread; guarded by mu.
  Clock::time_point lastProgress;
  // Threads asleep, the most recently idle last: waking from the back keeps a small set of
  // threads busy and their stacks warm, and lets the others idle long enough to end.
  std::vector<Worker*> sleepers;                 // guarded by mu
  std::vector<std::unique_ptr<Worker>> workers;  // live threads; guarded by mu
  std::vector<std::unique_ptr<Worker>> ended;    // threads that ended idle, to join; guarded by mu
  std::vector<std::function<void()>> spent;      // finished tasks; guarded by mu
  std::vector<std::function<void()>> reaped;     // Submit's own, to destroy spent tasks in
  std::vector<std::function<void()>> watchReaped;  // the watchdog's own, likewise
  bool closing = false;                          // guarded by mu
  std::thread watchdog;                          // started by the first Submit; guarded by mu
  bool watchdogParked = false;                   // guarded by mu
};

}  // namespace server::socket
