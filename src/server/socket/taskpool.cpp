#include "server/socket/taskpool.hpp"

#include <exception>
#include <system_error>

#include "logger/logger.hpp"

namespace server::socket {
namespace {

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

TaskPool::TaskPool(size_t limit) : limit(limit == 0 ? 1 : limit) {}

TaskPool::~TaskPool() {
  Wait();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard lock(mu);
    closing = true;
    toJoin.swap(threads);
    for (Worker* w : sleepers) w->cv.notify_one();
    sleepers.clear();
  }
  for (auto& t : toJoin) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu);
  slotFree.wait(lock, [&] { return pending.size() + running < limit; });
  pending.push_back(std::move(task));
  // Every queued task needs an idle thread of its own, or it would wait behind a running one.
  if (idle < pending.size()) {
    spawnLocked(lock);
    return;
  }
  // Idle threads that are awake (or already woken) take queued tasks without a notify; wake a
  // sleeper only when they are too few. Fewer wake-ups keep the read loop fast.
  const size_t awake = idle - sleepers.size();
  if (pending.size() > awake && !sleepers.empty()) {
    Worker* w = sleepers.back();
    sleepers.pop_back();
    w->woken = true;
    // After unlocking, so that the woken thread does not block on the lock at once.
    lock.unlock();
    w->cv.notify_one();
  }
}

void TaskPool::spawnLocked(std::unique_lock<std::mutex>& lock) {
  try {
    workers.push_back(std::make_unique<Worker>());
    Worker* w = workers.back().get();
    threads.emplace_back([this, w] { work(*w); });
    ++idle;
    return;
  } catch (const std::system_error& e) {
    workers.pop_back();
    LOG_ERROR("start request thread err: %s", e.what());
  }
  if (!threads.empty()) return;  // a running thread takes the task when it is done
  // No thread at all: run it here rather than leave it stranded.
  auto t = std::move(pending.back());
  pending.pop_back();
  ++running;
  lock.unlock();
  runGuarded(t);
  lock.lock();
  --running;
  if (running == 0 && pending.empty()) allDone.notify_all();
}

void TaskPool::work(Worker& self) {
  std::unique_lock lock(mu);
  for (;;) {
    while (pending.empty()) {
      if (closing) return;
      self.woken = false;
      sleepers.push_back(&self);
      // Submit takes a woken thread off the list; closing clears it.
      self.cv.wait(lock, [&] { return self.woken || closing; });
    }
    auto task = std::move(pending.front());
    pending.pop_front();
    --idle;
    ++running;
    lock.unlock();
    runGuarded(task);
    task = nullptr;  // free the task's buffer before taking the lock
    lock.lock();
    --running;
    ++idle;
    slotFree.notify_one();
    if (running == 0 && pending.empty()) allDone.notify_all();
  }
}

void TaskPool::Wait() {
  std::unique_lock lock(mu);
  allDone.wait(lock, [&] { return running == 0 && pending.empty(); });
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu);
  return threads.size();
}

}  // namespace server::socket
