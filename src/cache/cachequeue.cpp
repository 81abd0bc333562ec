#include "cache/cachequeue.hpp"

#include <algorithm>
#include <iterator>

#include "logger/logger.hpp"
#include "model/format.hpp"
#include "util/blocking.hpp"

namespace cache {

// A producer parked in Push. The consumer moves `entry` into the queue when room frees up and
// sets `granted`; only then may the producer leave. Lives on the producer's stack and is
// touched only under `mu`.
struct CacheQueue::Waiter {
  explicit Waiter(EntryPtr* e) : entry(e) {}
  EntryPtr* entry;
  std::condition_variable cv;
  bool granted = false;
  bool closed = false;
};

CacheQueue::CacheQueue(size_t maxSize) : maxSize(maxSize) {}

bool CacheQueue::Push(EntryPtr entry, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  // The closed marker is looked at once, before any wait.
  if (closed) {
    lock.unlock();
    LOG_WARN("cache queue is closed, drop entry: %s", model::FormatV(*entry).c_str());
    return false;
  }
  // The fast path only when nobody waits: a late producer must not take room that belongs to
  // an older waiter.
  if (waiters.empty() && queue.size() < maxSize) {
    queue.push_back(std::move(entry));
    if (consumerWants != 0 && queue.size() >= consumerWants) notEmpty.notify_one();
    return true;
  }

  Waiter self(&entry);
  waiters.push_back(&self);
  // A waiting producer needs the consumer to make room, however many entries it asked for.
  if (consumerWants != 0) notEmpty.notify_one();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  {
    // The wait may be long: a thread pool running this producer may hand its other work on.
    // Told without the lock, since that may start a thread; the place in line is already
    // taken, and a grant meanwhile is seen before the wait.
    lock.unlock();
    util::BlockingScope blocking;
    lock.lock();
    while (!self.granted && !self.closed) {
      if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
  }
  if (self.granted) return true;
  // Close has already taken a closed waiter off the list; one that timed out leaves it here.
  if (!self.closed) waiters.erase(std::find(waiters.begin(), waiters.end(), &self));
  const bool wasClosed = self.closed;
  lock.unlock();
  if (wasClosed) {
    LOG_WARN("cache queue is closed, drop entry: %s", model::FormatV(*entry).c_str());
  } else {
    LOG_WARN("cache queue is full, drop entry: %s", model::FormatV(*entry).c_str());
  }
  return false;
}

size_t CacheQueue::takeLocked(std::vector<EntryPtr>& out, size_t max) {
  const size_t n = std::min(max, queue.size());
  if (n == 0) return 0;
  auto end = queue.begin() + static_cast<std::ptrdiff_t>(n);
  out.insert(out.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
  queue.erase(queue.begin(), end);
  // Hand the freed room to the oldest waiters, moving their entries in for them, so that a
  // producer arriving now finds the queue full again and queues up behind them.
  while (queue.size() < maxSize && !waiters.empty()) {
    Waiter* w = waiters.front();
    waiters.pop_front();
    queue.push_back(std::move(*w->entry));
    w->granted = true;
    w->cv.notify_one();  // under the lock: the waiter's frame lives until it sees `granted`
  }
  return n;
}

size_t CacheQueue::PopSome(std::vector<EntryPtr>& out, size_t max,
                           std::chrono::steady_clock::time_point until, std::stop_token stop,
                           size_t atLeast) {
  std::unique_lock lock(mu);
  const size_t want = std::clamp<size_t>(atLeast, 1, maxSize == 0 ? 1 : maxSize);
  auto ready = [&] { return queue.size() >= want || !waiters.empty() || closed; };
  if (!ready()) {
    consumerWants = want;
    notEmpty.wait_until(lock, stop, until, ready);
    consumerWants = 0;
  }
  return takeLocked(out, max);
}

size_t CacheQueue::TryPopSome(std::vector<EntryPtr>& out, size_t max) {
  std::lock_guard lock(mu);
  return takeLocked(out, max);
}

void CacheQueue::Close() {
  std::lock_guard lock(mu);
  closed = true;
  for (Waiter* w : waiters) {
    w->closed = true;
    w->cv.notify_one();
  }
  waiters.clear();
  notEmpty.notify_all();
}

size_t CacheQueue::Size() const {
  std::lock_guard lock(mu);
  return queue.size();
}

size_t CacheQueue::Waiting() const {
  std::lock_guard lock(mu);
  return waiters.size();
}

}  // namespace cache
