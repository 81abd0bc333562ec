#pragma once
// The cache worker: the single consumer of the cache queue. Gathers entries into a batch and
// writes it through controller::InsertDB when it reaches the batch size or when the interval
// tick comes. Once `stop` is requested it takes everything still queued, writes it once per
// full batch with controller::InsertDBNoRetry, and returns. Runs on its own thread; the
// queue must outlive it. A failed write is logged by the layers below and the batch dropped.

#include <stop_token>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"

namespace routines {

void cacheWatcher(cache::CacheQueue& queue, const config::CacheSettings& settings,
                  std::stop_token stop);

}  // namespace routines
