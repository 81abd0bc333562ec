#pragma once
// CacheQueue: the bounded first-in first-out queue of entries between the insert intake (many
// producers) and the cache worker (the single consumer). Entries move in as unique_ptr and
// belong to the consumer once taken. Producers that wait for room are served in the order they
// began to wait. One instance per process, created at start-up and never replaced.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "model/records.hpp"

namespace cache {

using model::EntryPtr;
inline constexpr std::chrono::seconds kPushWait{10};

class CacheQueue {
 public:
  explicit CacheQueue(size_t maxSize);
  CacheQueue(const CacheQueue&) = delete;
  CacheQueue& operator=(const CacheQueue&) = delete;

  // Appends `entry`, waiting up to `wait` for room. On timeout logs "cache queue is full, drop
  // entry: %v", after Close logs "cache queue is closed, drop entry: %v"; both drop the entry
  // and return false. Safe from any thread.
  bool Push(EntryPtr entry, std::chrono::milliseconds wait = kPushWait);

  // Consumer: waits until at least one entry is queued, `until` passes or `stop` is requested,
  // then moves up to `max` entries (oldest first) to the end of `out`. Returns how many moved.
  size_t PopSome(std::vector<EntryPtr>& out, size_t max,
                 std::chrono::steady_clock::time_point until, std::stop_token stop);
  // Consumer: moves up to `max` queued entries without waiting.
  size_t TryPopSome(std::vector<EntryPtr>& out, size_t max);

  // Marks the queue closed; later pushes drop their entry. Wakes waiting producers.
  void Close();

  size_t Size() const;
  size_t MaxSize() const { return maxSize; }

 private:
  const size_t maxSize;
  mutable std::mutex mu;
  std::condition_variable_any notEmpty;
  std::deque<EntryPtr> queue;
  bool closed = false;
  struct Waiter;
  std::deque<Waiter*> waiters;  // producers waiting for room, in arrival order
};

}  // namespace cache
