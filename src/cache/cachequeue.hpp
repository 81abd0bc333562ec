#pragma once
// CacheQueue: the bounded first-in first-out queue of entries between the insert intake (many
// producers) and the cache worker (the single consumer). Entries move in as unique_ptr and
// belong to the consumer once taken. Producers that wait for room are served in the order they
// began to wait. One instance per process, created at start-up and never replaced.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "model/records.hpp"

namespace cache {

using model::EntryPtr;
inline constexpr std::chrono::seconds kPushWait{10};

class CacheQueue {
 public:
  explicit CacheQueue(size_t maxSize);
  // Closes the queue (parked entries are dropped as after Close) and joins the expiry thread.
  ~CacheQueue();
  CacheQueue(const CacheQueue&) = delete;
  CacheQueue& operator=(const CacheQueue&) = delete;

  // Appends `entry` (not null), waiting up to `wait` for room. On timeout logs "cache queue is
  // full, drop entry: %v", after Close logs "cache queue is closed, drop entry: %v"; both drop
  // the entry and return false. A producer that must wait never gets overtaken by a later one.
  // Safe from any thread.
  bool Push(EntryPtr entry, std::chrono::milliseconds wait = kPushWait);

  // Like Push, without a thread waiting: with room and nobody waiting, queues `entry` and
  // calls done(true) before returning. Otherwise the entry takes its place in the same line as
  // producers blocked in Push and the call returns; done(true) follows once the consumer has
  // moved it in, done(false) once it is dropped (with Push's warnings) at `deadline` or by
  // Close. `done` runs exactly once, on the caller's, the consumer's, the expiry or the closing
  // thread, never under the queue's lock. Safe from any thread.
  using Done = std::function<void(bool queued)>;
  void PushOrPark(EntryPtr entry, std::chrono::steady_clock::time_point deadline, Done done);

  // The same, for callers that need `done` only when the entry has to wait: returns kQueued or
  // kDropped (closed queue, dropped with the warning) without calling `park`; otherwise calls
  // park() once, outside the queue's lock, for the Done of the parked entry, and returns
  // kParked.
  enum class Outcome { kQueued, kDropped, kParked };
  Outcome PushOrPark(EntryPtr& entry, std::chrono::steady_clock::time_point deadline,
                     const std::function<Done()>& park);

  // Consumer: waits until at least `atLeast` entries are queued (or the queue is full, or a
  // producer waits for room), `until` passes, `stop` is requested or the queue is closed, then
  // moves up to `max` entries (oldest first) to the end of `out`. Returns how many moved.
  // Waiting for more than one entry lets producers push without waking the consumer each time.
  // One consumer thread at a time.
  size_t PopSome(std::vector<EntryPtr>& out, size_t max,
                 std::chrono::steady_clock::time_point until, std::stop_token stop,
                 size_t atLeast = 1);
  // Consumer: moves up to `max` queued entries without waiting.
  size_t TryPopSome(std::vector<EntryPtr>& out, size_t max);

  // Marks the queue closed; later pushes drop their entry. Producers still waiting for room
  // wake and drop theirs with the closed warning. Queued entries stay for the consumer.
  void Close();

  size_t Size() const;
  // Producers currently waiting for room, blocked or parked.
  size_t Waiting() const;
  size_t MaxSize() const { return maxSize; }

 private:
  struct Waiter;
  using Finished = std::vector<std::unique_ptr<Waiter>>;
  size_t takeLocked(std::vector<EntryPtr>& out, size_t max, Finished& granted);
  static void finish(Finished& done, bool queued, bool closedDrop);
  static void logDrop(const model::Entry& entry, bool closedDrop);
  // Queues `entry` at once when the queue is open, has room and nobody waits for room.
  bool tryEnqueueLocked(EntryPtr& entry);
  void expire(std::stop_token stop);

  const size_t maxSize;
  mutable std::mutex mu;
  std::condition_variable_any notEmpty;
  std::deque<EntryPtr> queue;    // guarded by mu
  bool closed = false;           // guarded by mu
  size_t consumerWants = 0;      // guarded by mu; entries the waiting consumer needs, 0 = none
  std::deque<Waiter*> waiters;   // guarded by mu; producers waiting for room, oldest first
  std::condition_variable_any expiryWake;  // an entry parked
  uint64_t parks = 0;  // guarded by mu; parks that woke the expiry thread
  // guarded by mu; the deadline the expiry thread sleeps until, min() before it runs
  std::chrono::steady_clock::time_point nextExpiry = std::chrono::steady_clock::time_point::min();
  // Drops parked entries at their deadline; started by the first entry that parks.
  std::jthread expiry;  // guarded by mu
};

}  // namespace cache
