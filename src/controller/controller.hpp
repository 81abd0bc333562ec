#pragma once
// Thin entry points from the request handlers and the cache worker into the queue and the
// storage facade.

#include <functional>
#include <span>

#include "cache/cachequeue.hpp"
#include "model/records.hpp"
#include "util/result.hpp"

namespace controller {

// Stamps the entry with the local time of receipt (full sub-second precision) and pushes it
// into `queue`, waiting up to 10 s for room (the queue logs a dropped entry).
void Insert(cache::CacheQueue& queue, model::EntryPtr entry);
// Stamps the entry likewise and hands it to `queue` without waiting: when there is no room it
// waits in line for up to 10 s with no thread held; park() is asked for the Done that learns
// whether it was queued, only then (see CacheQueue::PushOrPark).
cache::CacheQueue::Outcome InsertOrPark(cache::CacheQueue& queue, model::EntryPtr entry,
                                        const std::function<cache::CacheQueue::Done()>& park);

// Writes the batch through stor::Insert with up to 3 attempts, pausing 1 s after each failed
// one. A batch already stored whose syslog mirror failed is not stored again on retry.
// An empty batch succeeds at once.
util::Status InsertDB(std::span<const model::EntryPtr> batch);
// Writes the batch once. An empty batch succeeds at once.
util::Status InsertDBNoRetry(std::span<const model::EntryPtr> batch);

}  // namespace controller
