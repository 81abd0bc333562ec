#include "cache/cachequeue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>

#include "logger/logger.hpp"
#include "model/format.hpp"
#include "util/blocking.hpp"
#include "util/thread_name.hpp"

namespace cache {

// A producer in line for room. One blocked in Push lives on its stack: the consumer moves
// `*entry` into the queue when room frees up and sets `granted`; only then may the producer
// leave. A parked one (PushOrPark) is owned by the line: `held` is its entry and `done` is
// told the outcome by whoever takes it off the line. Touched only under `mu` while in line.
struct CacheQueue::Waiter {
  explicit Waiter(EntryPtr* e) : entry(e) {}
  Waiter(EntryPtr e, std::chrono::steady_clock::time_point deadline, Done done)
      : entry(&held), held(std::move(e)), deadline(deadline), done(std::move(done)) {}
  bool Parked() const { return static_cast<bool>(done); }

  EntryPtr* entry;
  EntryPtr held;
  std::chrono::steady_clock::time_point deadline;
  Done done;
  std::condition_variable cv;
  bool granted = false;
  bool closed = false;
};

CacheQueue::CacheQueue(size_t maxSize) : maxSize(maxSize) {}

CacheQueue::~CacheQueue() {
  Close();
  std::jthread t;
  {
    std::lock_guard lock(mu);
    t = std::move(expiry);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

// Tells parked waiters taken off the line their outcome, outside the lock, and logs dropped
// entries.
void CacheQueue::finish(Finished& done, bool queued, bool closedDrop) {
  for (auto& w : done) {
    if (!queued) logDrop(*w->held, closedDrop);
    try {
      w->done(queued);
    } catch (const std::exception& e) {
      LOG_ERROR("cache queue callback failed: %s", e.what());
    }
  }
  done.clear();
}

void CacheQueue::logDrop(const model::Entry& entry, bool closedDrop) {
  if (closedDrop) {
    LOG_WARN("cache queue is closed, drop entry: %s", model::FormatV(entry).c_str());
  } else {
    LOG_WARN("cache queue is full, drop entry: %s", model::FormatV(entry).c_str());
  }
}

// The fast path only when nobody waits: a late producer must not take room that belongs to an
// older waiter.
bool CacheQueue::tryEnqueueLocked(EntryPtr& entry) {
  if (closed || !waiters.empty() || queue.size() >= maxSize) return false;
  queue.push_back(std::move(entry));
  if (consumerWants != 0 && queue.size() >= consumerWants) notEmpty.notify_one();
  return true;
}

void CacheQueue::PushOrPark(EntryPtr entry, std::chrono::steady_clock::time_point deadline,
                            Done done) {
  const Outcome outcome = PushOrPark(entry, deadline, [&] { return std::move(done); });
  if (outcome != Outcome::kParked) done(outcome == Outcome::kQueued);
}

CacheQueue::Outcome CacheQueue::PushOrPark(EntryPtr& entry,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<Done()>& park) {
  {
    std::unique_lock lock(mu);
    if (tryEnqueueLocked(entry)) return Outcome::kQueued;
    if (closed) {
      lock.unlock();
      logDrop(*entry, true);
      return Outcome::kDropped;
    }
  }
  // Made outside the lock: it may take locks of its own.
  Done done = park();
  std::unique_lock lock(mu);
  if (tryEnqueueLocked(entry)) {
    lock.unlock();
    done(true);
    return Outcome::kParked;
  }
  if (closed) {
    lock.unlock();
    logDrop(*entry, true);
    done(false);
    return Outcome::kParked;
  }
  auto w = std::make_unique<Waiter>(std::move(entry), deadline, std::move(done));
  waiters.push_back(w.release());
  if (consumerWants != 0) notEmpty.notify_one();
  if (!expiry.joinable()) {
    try {
      expiry = std::jthread([this](std::stop_token stop) {
        util::SetThreadName("qor-expiry");
        expire(stop);
      });
    } catch (const std::system_error& e) {
      // Tried again by the next entry that parks; until then this one waits for room or Close.
      LOG_ERROR("start cache queue expiry thread err: %s", e.what());
    }
  }
  // The expiry thread sleeps until the earliest deadline it knows; only an earlier one needs it.
  if (deadline < nextExpiry) {
    nextExpiry = deadline;
    ++parks;
    expiryWake.notify_one();
  }
  return Outcome::kParked;
}

// Drops parked entries whose deadline has passed; sleeps until the earliest one.
void CacheQueue::expire(std::stop_token stop) {
  std::unique_lock lock(mu);
  Finished dropped;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = waiters.begin(); it != waiters.end();) {
      Waiter* w = *it;
      if (w->Parked() && w->deadline <= now) {
        dropped.emplace_back(w);
        it = waiters.erase(it);
        continue;
      }
      if (w->Parked()) next = std::min(next, w->deadline);
      ++it;
    }
    if (!dropped.empty()) {
      lock.unlock();
      finish(dropped, false, false);
      lock.lock();
      continue;
    }
    // Woken by a park with an earlier deadline; the line is looked over then.
    nextExpiry = next;
    const uint64_t seen = parks;
    auto parked = [&] { return parks != seen; };
    if (next == std::chrono::steady_clock::time_point::max()) {
      expiryWake.wait(lock, stop, parked);
    } else {
      expiryWake.wait_until(lock, stop, next, parked);
    }
  }
}

bool CacheQueue::Push(EntryPtr entry, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  if (tryEnqueueLocked(entry)) return true;
  // The closed marker is looked at once, before any wait.
  if (closed) {
    lock.unlock();
    logDrop(*entry, true);
    return false;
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
  logDrop(*entry, wasClosed);
  return false;
}

size_t CacheQueue::takeLocked(std::vector<EntryPtr>& out, size_t max, Finished& granted) {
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
    if (w->Parked()) {
      granted.emplace_back(w);
      continue;
    }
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
  Finished granted;
  const size_t n = takeLocked(out, max, granted);
  lock.unlock();
  finish(granted, true, false);
  return n;
}

size_t CacheQueue::TryPopSome(std::vector<EntryPtr>& out, size_t max) {
  std::unique_lock lock(mu);
  Finished granted;
  const size_t n = takeLocked(out, max, granted);
  lock.unlock();
  finish(granted, true, false);
  return n;
}

void CacheQueue::Close() {
  std::unique_lock lock(mu);
  closed = true;
  Finished dropped;
  for (Waiter* w : waiters) {
    if (w->Parked()) {
      dropped.emplace_back(w);
      continue;
    }
    w->closed = true;
    w->cv.notify_one();
  }
  waiters.clear();
  notEmpty.notify_all();
  lock.unlock();
  finish(dropped, false, true);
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
