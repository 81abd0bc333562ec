#pragma once
// Routine starts the background workers and stops them. Run starts the cache worker (and the
// rotation worker once rotation exists) on threads of their own; Stop raises the one stop
// signal and waits until every worker has returned. The cache worker writes everything still
// queued before it returns. The queue must outlive the Routine.

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"

namespace routines {

class Routine {
 public:
  Routine(cache::CacheQueue& queue, const config::CacheSettings& cache,
          const config::RotateSettings& rotate);
  ~Routine();  // stops the workers if Stop was not called
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;

  // Starts the workers and returns at once. Call once.
  void Run();
  // Raises the stop signal and waits, without a limit, until every worker has returned; work
  // in hand (a flush with its retries and pauses) is finished first. Safe to call twice.
  void Stop();

 private:
  // Starts `body` on a thread of its own with the shared stop signal.
  void startWorker(std::function<void(std::stop_token)> body);

  cache::CacheQueue& queue;
  config::CacheSettings cacheSettings;
  config::RotateSettings rotateSettings;
  std::stop_source stopSource;
  std::vector<std::thread> workers;
};

}  // namespace routines
