/*
 * Starts the cache worker on a thread of its own under a shared stop_source; Stop raises that
 * signal and joins every worker, and the destructor calls Stop.
 */
#include "routines/routine.hpp"

#include <exception>
#include <utility>

#include "logger/logger.hpp"
#include "routines/cachewatcher.hpp"
#include "util/thread_name.hpp"

namespace routines {

Routine::Routine(cache::CacheQueue& queue, const config::CacheSettings& cache,
                 const config::RotateSettings& rotate)
    : queue(queue), cacheSettings(cache), rotateSettings(rotate) {}

Routine::~Routine() { Stop(); }

void Routine::Run() {
  startWorker([this](std::stop_token stop) {
    util::SetThreadName("qor-cache");
    cacheWatcher(queue, cacheSettings, stop);
  });
}

void Routine::Stop() {
  // Threads already joined are no longer joinable, so a second Stop only raises the signal again
  // and returns.
  stopSource.request_stop();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

void Routine::startWorker(std::function<void(std::stop_token)> body) {
  // The token is taken when the thread is created.
  workers.emplace_back([body = std::move(body), stop = stopSource.get_token()] {
    // Last resort: a worker that throws is logged and ends; Stop still joins it.
    try {
      body(stop);
    } catch (const std::exception& e) {
      LOG_ERROR("worker err: %s", e.what());
    }
  });
}

}  // namespace routines
