#include "routines/cachewatcher.hpp"

#include <chrono>
#include <exception>
#include <vector>

#include "controller/controller.hpp"
#include "logger/logger.hpp"

namespace routines {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDefaultInterval{10};

using WriteFn = util::Status (*)(std::span<const model::EntryPtr>);

// Hands the batch to `write` and releases it whatever the outcome: a failed batch is never
// kept or re-queued. A throw counts as a failed write.
void flush(std::vector<model::EntryPtr>& batch, WriteFn write) {
  try {
    (void)write(batch);
  } catch (const std::exception& e) {
    LOG_ERROR("cache watcher flush err: %s", e.what());
  }
  batch.clear();
}

}  // namespace

void cacheWatcher(cache::CacheQueue& queue, const config::CacheSettings& settings,
                  std::stop_token stop) {
  LOG_INFO("cache.interval: %d", static_cast<int>(settings.Interval.count()));
  LOG_INFO("cache.batch_size: %d", static_cast<int>(settings.BatchSize));
  std::chrono::seconds interval = settings.Interval;
  if (interval.count() <= 0) {
    LOG_WARN("cache.interval=%d is not positive, use %d as default",
             static_cast<int>(interval.count()), static_cast<int>(kDefaultInterval.count()));
    interval = kDefaultInterval;
  }
  // A batch size of 0 or below writes every entry on its own.
  const size_t batchSize = settings.BatchSize > 0 ? static_cast<size_t>(settings.BatchSize) : 1;

  // Ticks keep a fixed cadence from here; flushes do not move them.
  Clock::time_point nextTick = Clock::now() + interval;
  std::vector<model::EntryPtr> batch;

  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= nextTick) {
      // Ticks missed while a flush ran collapse into this one.
      nextTick += interval * ((now - nextTick) / interval + 1);
      if (!batch.empty()) {
        LOG_INFO("intervalTicker cache watcher flush %d entries", static_cast<int>(batch.size()));
        flush(batch, controller::InsertDB);
      }
      continue;
    }
    // Invariant: batch.size() < batchSize here, so the chunk is never empty. Wait for a full
    // batch rather than for each entry: the tick or the stop takes whatever is queued then, so
    // nothing waits longer than it would in the batch, and producers rarely wake this thread.
    const size_t room = batchSize - batch.size();
    queue.PopSome(batch, room, nextTick, stop, room);
    if (batch.size() >= batchSize) {
      LOG_INFO("cache watcher flush %d entries", static_cast<int>(batch.size()));
      flush(batch, controller::InsertDB);
    }
  }

  // Exit phase: write what is queued right now, once, without waiting for late producers.
  LOG_INFO("cacheWatcher recv exit signal, start to handle cache data");
  size_t exitCount = batch.size();
  for (;;) {
    exitCount += queue.TryPopSome(batch, batchSize - batch.size());
    if (batch.size() < batchSize) break;  // the queue ran dry
    flush(batch, controller::InsertDBNoRetry);
  }
  flush(batch, controller::InsertDBNoRetry);
  LOG_INFO("cache watcher exit, already flush %d entries", static_cast<int>(exitCount));
}

}  // namespace routines
