#include "controller/controller.hpp"

#include <chrono>
#include <thread>

#include "logger/logger.hpp"
#include "stor/stor.hpp"

namespace controller {

namespace {
constexpr int kInsertAttempts = 3;
constexpr std::chrono::seconds kRetryPause{1};
}  // namespace

void Insert(cache::CacheQueue& queue, model::EntryPtr entry) {
  // Whatever time the sender put in, the stored time is the time we accepted the entry.
  entry->Time = model::Time::Now();
  queue.Push(std::move(entry));
}

cache::CacheQueue::Outcome InsertOrPark(cache::CacheQueue& queue, model::EntryPtr entry,
                                        const std::function<cache::CacheQueue::Done()>& park) {
  entry->Time = model::Time::Now();
  return queue.PushOrPark(entry, std::chrono::steady_clock::now() + cache::kPushWait, park);
}

util::Status InsertDB(std::span<const model::EntryPtr> batch) {
  if (batch.empty()) return {};
  LOG_DEBUG("call controller.InsertDB");
  // Once the database holds the batch, a retry only repeats the mirror: storing it again
  // would duplicate evidence.
  stor::InsertStage from = stor::InsertStage::kDatabase;
  util::Status st;
  for (int attempt = 0; attempt < kInsertAttempts; ++attempt) {
    stor::InsertStage failedAt = from;
    st = stor::Insert(batch, from, &failedAt);
    if (st) {
      LOG_DEBUG("InsertDB ok, total: %d", static_cast<int>(batch.size()));
      return st;
    }
    LOG_ERROR("InsertDB err: %s, retry", st.error().msg.c_str());
    from = failedAt;
    std::this_thread::sleep_for(kRetryPause);
  }
  return st;
}

util::Status InsertDBNoRetry(std::span<const model::EntryPtr> batch) {
  if (batch.empty()) return {};
  LOG_DEBUG("call controller.InsertDBNoRetry");
  return stor::Insert(batch);
}

}  // namespace controller
