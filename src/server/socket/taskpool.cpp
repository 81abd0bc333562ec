#include "server/socket/taskpool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "logger/logger.hpp"
#include "util/blocking.hpp"
#include "util/thread_name.hpp"

namespace server::socket {
namespace {

// Queued tasks per awake thread before another one is woken. An insert takes 3-4 us of CPU, so
// a task behind four others starts some 15 us later; waking a thread costs the waker and the
// woken about as much again, and on a busy machine it only adds a thread that competes for
// the same processors.
constexpr size_t kQueuePerAwake = 4;
// Finished tasks kept for the submitter to destroy, at most. Their captures were allocated on
// the submitting thread; freed there, they go back to that thread's allocator without a fight
// for its lock, which pool threads freeing them had to win on every datagram.
constexpr size_t kSpentMax = 64;
// While the submitter waits for a permit, it is woken once this many permits are free or the
// queue has run empty: one wake-up per batch of finished tasks rather than one per task.
constexpr size_t kRefill = 16;

size_t processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void runGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LOG_ERROR("request task failed: %s", e.what());
  } catch (...) {
    LOG_ERROR("request task failed with an unknown exception");
  }
}

}  // namespace

// One per thread, owned by the pool so that a waker can notify after unlocking. It is also the
// thread's blocking hook: a task's BlockingScope reaches the pool through it.
struct TaskPool::Worker final : util::BlockingHook {
  explicit Worker(TaskPool& pool) : pool(pool) {}
  void EnterBlocking() override { pool.enterBlocking(); }
  void LeaveBlocking() override { pool.leaveBlocking(); }

  TaskPool& pool;
  std::condition_variable cv;
  bool woken = false;  // guarded by pool.mu
  std::thread thread;
};

TaskPool::TaskPool(size_t limit, TaskPoolTiming timing)
    : limit(limit == 0 ? 1 : limit),
      timing(timing),
      // The submitter (the read loop) keeps a processor busy of its own; more awake pool
      // threads than the rest only take turns with it and with each other.
      awakeCap(std::max<size_t>(1, processors() - 1)),
      lastProgress(Clock::now()) {
  // Reserved, so that handing a finished task over never allocates.
  spent.reserve(kSpentMax);
  reaped.reserve(kSpentMax);
  watchReaped.reserve(kSpentMax);
}

TaskPool::~TaskPool() {
  Wait();
  std::vector<std::unique_ptr<Worker>> toJoin;
  std::thread dog;
  {
    std::lock_guard lock(mu);
    closing = true;
    for (Worker* w : sleepers) w->cv.notify_one();
    sleepers.clear();
    toJoin = std::move(workers);
    for (auto& w : ended) toJoin.push_back(std::move(w));
    dog = std::move(watchdog);
  }
  watchWake.notify_all();
  for (auto& w : toJoin) w->thread.join();
  if (dog.joinable()) dog.join();
}

void TaskPool::Submit(std::function<void()> task) { Submit(std::span(&task, 1)); }

size_t TaskPool::AwaitPermits(size_t most) {
  std::unique_lock lock(mu);
  waitForPermitsLocked(lock, 1);
  return std::max<size_t>(1, std::min(most, limit - (pending.size() + running + kept)));
}

void TaskPool::waitForPermitsLocked(std::unique_lock<std::mutex>& lock, size_t count) {
  if (pending.size() + running + kept + count <= limit) return;
  submitterWaiting = true;
  permitFree.wait(lock, [&] { return pending.size() + running + kept + count <= limit; });
  submitterWaiting = false;
}

void TaskPool::Submit(std::span<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(mu);
  waitForPermitsLocked(lock, std::min(tasks.size(), limit));
  const auto now = Clock::now();
  for (auto& task : tasks) pending.push_back({std::move(task), now});
  if (!watchdog.joinable()) {
    try {
      watchdog = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
      LOG_ERROR("start request watchdog err: %s", e.what());  // tried again on the next Submit
    }
  }
  // Threads to wake after unlocking: one for a stall, else as many as the queue needs.
  Worker* wake[2] = {nullptr, nullptr};
  size_t wakes = 0;
  if (stalledLocked(now)) {
    lastProgress = now;  // one hand-off per stall period, however many submits see it
    wake[wakes++] = wakeLocked();
  }
  while (wakes < 2 && needsThreadLocked()) {
    const size_t before = awake;
    wake[wakes++] = wakeLocked();
    if (awake == before) break;  // no thread could be woken or started
  }
  if (workers.empty()) {
    runHereLocked(lock);
    return;
  }
  const bool poke = watchdogParked;
  watchdogParked = false;
  reaped.swap(spent);
  // After unlocking, so that the woken threads do not block on the lock at once.
  lock.unlock();
  for (Worker* w : wake) {
    if (w != nullptr) w->cv.notify_one();
  }
  if (poke) watchWake.notify_one();
  reaped.clear();
}

bool TaskPool::needsThreadLocked() const {
  if (pending.empty()) return false;
  if (awake == 0) return true;
  return awake < awakeCap && pending.size() > kQueuePerAwake * awake;
}

bool TaskPool::stalledLocked(Clock::time_point now) const {
  return !pending.empty() &&
         now - std::max(lastProgress, pending.front().since) > timing.stallAfter;
}

TaskPool::Worker* TaskPool::wakeLocked() {
  if (!sleepers.empty()) {
    Worker* w = sleepers.back();
    sleepers.pop_back();
    w->woken = true;
    ++awake;
    return w;
  }
  if (workers.size() < limit) spawnLocked();
  return nullptr;
}

void TaskPool::spawnLocked() {
  for (auto& w : ended) w->thread.join();  // they have let go of the lock for good
  ended.clear();
  workers.reserve(workers.size() + 1);  // no failure once the thread runs
  auto w = std::make_unique<Worker>(*this);
  try {
    w->thread = std::thread([this, p = w.get()] { work(*p); });
  } catch (const std::system_error& e) {
    // A running thread takes the task when it is done; with none, Submit runs it.
    LOG_ERROR("start request thread err: %s", e.what());
    return;
  }
  workers.push_back(std::move(w));
  ++awake;
}

void TaskPool::runHereLocked(std::unique_lock<std::mutex>& lock) {
  // No thread at all: run the tasks here rather than leave them stranded.
  while (!pending.empty()) {
    auto t = std::move(pending.front().task);
    pending.pop_front();
      ++running;
    lock.unlock();
    runGuarded(t);
    t = nullptr;
    lock.lock();
    --running;
  }
  finishLocked();
}

void TaskPool::finishLocked() {
  const size_t inHand = pending.size() + running + kept;
  if (submitterWaiting && inHand < limit &&
      (pending.empty() || limit - inHand >= std::min(kRefill, limit))) {
    permitFree.notify_one();
  }
  if (inHand == 0 && disposing == 0) allDone.notify_all();
}

void TaskPool::work(Worker& self) {
  util::SetThreadName("qor-request");
  util::SetBlockingHook(&self);
  std::unique_lock lock(mu);
  for (;;) {
    if (!pending.empty()) {
      auto task = std::move(pending.front().task);
      pending.pop_front();
          ++running;
      lastProgress = Clock::now();
      // The queue has run empty: a waiting submitter may have its permits now, whatever the
      // tasks in hand do next.
      if (pending.empty()) finishLocked();
      lock.unlock();
      runGuarded(task);
      lock.lock();
      // The task counts as running until its function object is gone or handed over.
      if (spent.size() < spent.capacity()) {
        spent.push_back(std::move(task));
      } else {
        lock.unlock();
        task = nullptr;
        lock.lock();
      }
      --running;
      finishLocked();
      continue;
    }
    if (closing || !sleepLocked(lock, self)) break;
  }
  util::SetBlockingHook(nullptr);
}

// Sleeps until a waker counts this thread awake again (true), or until the pool closes or the
// thread has idled long enough to end (false; it has left `workers` then).
bool TaskPool::sleepLocked(std::unique_lock<std::mutex>& lock, Worker& self) {
  --awake;
  self.woken = false;
  sleepers.push_back(&self);
  for (;;) {
    if (self.cv.wait_for(lock, timing.idleExit, [&] { return self.woken || closing; }))
      return self.woken;
    if (workers.size() == 1) continue;  // the last thread stays
    // Threads that ended earlier have let go of the lock for good; joining them is quick.
    for (auto& w : ended) w->thread.join();
    ended.clear();
    sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &self));
    auto it = std::find_if(workers.begin(), workers.end(),
                           [&](const auto& w) { return w.get() == &self; });
    ended.push_back(std::move(*it));
    workers.erase(it);
    return false;
  }
}

void TaskPool::enterBlocking() {
  std::unique_lock lock(mu);
  --awake;
  Worker* wake = needsThreadLocked() ? wakeLocked() : nullptr;
  lock.unlock();
  if (wake != nullptr) wake->cv.notify_one();
}

void TaskPool::leaveBlocking() {
  std::lock_guard lock(mu);
  ++awake;
}

// Looks at the queue every stallAfter while tasks are queued, and sleeps otherwise; Submit
// wakes it again.
void TaskPool::watch() {
  util::SetThreadName("qor-watchdog");
  std::unique_lock lock(mu);
  while (!closing) {
    if (pending.empty()) {
      if (!spent.empty()) {  // the submitter may not come back for them soon
        watchReaped.swap(spent);
        ++disposing;  // Wait returns only once they are gone
        lock.unlock();
        watchReaped.clear();
        lock.lock();
        --disposing;
        finishLocked();
        continue;
      }
      watchdogParked = true;
      watchWake.wait(lock, [&] { return closing || !watchdogParked; });
      continue;
    }
    watchWake.wait_for(lock, timing.stallAfter);
    const auto now = Clock::now();
    if (closing || !stalledLocked(now)) continue;
    lastProgress = now;
    if (Worker* w = wakeLocked()) {
      lock.unlock();
      w->cv.notify_one();
      lock.lock();
    }
  }
}

void TaskPool::Wait() {
  std::unique_lock lock(mu);
  allDone.wait(lock,
               [&] { return running == 0 && kept == 0 && disposing == 0 && pending.empty(); });
  spent.clear();
}

TaskPool::Permit TaskPool::Keep() {
  std::lock_guard lock(mu);
  ++kept;  // the task's own permit goes when it returns; this one replaces it
  return Permit(this);
}

void TaskPool::Permit::Release() {
  TaskPool* p = std::exchange(pool, nullptr);
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  --p->kept;
  p->finishLocked();
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu);
  return workers.size();
}

}  // namespace server::socket
