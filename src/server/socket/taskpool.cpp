#include "server/socket/taskpool.hpp"

#include <chrono>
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
  }
  taskReady.notify_all();
  for (auto& t : toJoin) t.join();
}

void TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu);
  slotFree.wait(lock, [&] { return pending.size() + running < limit; });
  pending.push_back(std::move(task));
  queued.store(pending.size(), std::memory_order_release);
  // Every queued task needs an idle thread of its own, or it would wait behind a running one.
  if (idle < pending.size()) {
    spawnLocked(lock);
    return;
  }
  // Idle threads that are awake (or already woken) take queued tasks without a notify; wake a
  // sleeper only when they are too few. Fewer wake-ups keep the read loop fast.
  const size_t awake = idle - sleeping + wakeups;
  if (pending.size() > awake && sleeping > wakeups) {
    ++wakeups;
    lock.unlock();
    taskReady.notify_one();
  }
}

void TaskPool::spawnLocked(std::unique_lock<std::mutex>& lock) {
  try {
    threads.emplace_back([this] { work(); });
    ++idle;
    return;
  } catch (const std::system_error& e) {
    LOG_ERROR("start request thread err: %s", e.what());
  }
  if (!threads.empty()) return;  // a running thread takes the task when it is done
  // No thread at all: run it here rather than leave it stranded.
  auto t = std::move(pending.back());
  pending.pop_back();
  queued.store(pending.size(), std::memory_order_release);
  ++running;
  lock.unlock();
  runGuarded(t);
  lock.lock();
  --running;
  if (running == 0 && pending.empty()) allDone.notify_all();
}

void TaskPool::work() {
  std::unique_lock lock(mu);
  for (;;) {
    if (pending.empty() && !spinning && !closing) spinForWork(lock);
    while (!closing && pending.empty()) {
      ++sleeping;
      taskReady.wait(lock);
      --sleeping;
      if (wakeups > 0) --wakeups;
    }
    if (pending.empty()) return;
    auto task = std::move(pending.front());
    pending.pop_front();
    queued.store(pending.size(), std::memory_order_release);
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

// In a burst the next task usually comes within microseconds, and a sleep and wake-up cost
// more than a small task. One idle thread at a time polls for a short while before sleeping;
// it counts as awake, so Submit does not wake a sleeper for the task it will take.
void TaskPool::spinForWork(std::unique_lock<std::mutex>& lock) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  spinning = true;
  lock.unlock();
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; queued.load(std::memory_order_acquire) == 0; ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  spinning = false;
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
