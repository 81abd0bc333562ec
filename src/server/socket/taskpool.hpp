#pragma once
// TaskPool runs tasks on reusable threads, at most `limit` at once; each running or waiting
// task holds one slot (a permit). Submit waits until a slot is free, then hands the task to an
// idle thread or, when none is idle, starts a new one, so a task starts at once whenever a
// slot is free. Threads grow up to `limit` and live until the pool is destroyed.
// Submit is called from one thread (the read loop); Wait and the destructor from another.
// A task that throws is logged; its slot comes back on every path.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace server::socket {

class TaskPool {
 public:
  explicit TaskPool(size_t limit);
  ~TaskPool();  // waits for the tasks in hand, then joins the threads
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);
  // Returns once no task is waiting or running.
  void Wait();
  size_t Threads() const;

 private:
  // One per thread, owned by the pool so that a waker can notify after unlocking.
  struct Worker {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  };

  void work(Worker& self);
  void spawnLocked(std::unique_lock<std::mutex>& lock);

  const size_t limit;
  mutable std::mutex mu;
  std::condition_variable slotFree;           // a task finished
  std::condition_variable allDone;            // nothing waiting or running
  std::deque<std::function<void()>> pending;  // guarded by mu
  size_t running = 0;                         // guarded by mu
  size_t idle = 0;                            // threads not running a task; guarded by mu
  // Threads asleep, the most recently idle last: waking from the back keeps a small set of
  // threads busy and their stacks warm instead of cycling through all of them.
  std::vector<Worker*> sleepers;                 // guarded by mu
  bool closing = false;                          // guarded by mu
  std::vector<std::unique_ptr<Worker>> workers;  // guarded by mu
  std::vector<std::thread> threads;              // guarded by mu
};

}  // namespace server::socket
