#pragma once
// FakeDB: an in-memory stor::DB for the controller and cache-worker tests. Records every
// batch it stores (as entry ids), can fail the next N inserts, and lets a test wait for a
// number of insert calls. Thread-safe: the cache worker calls it from its own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "stor/db.hpp"
#include "stor/stor.hpp"

namespace testdb {

class FakeDB final : public stor::DB {
 public:
  util::Status Insert(std::span<const model::EntryPtr> batch) override {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    if (failNext > 0) {
      --failNext;
      return util::Error("db down");
    }
    std::vector<int64_t> ids;
    for (const auto& e : batch) ids.push_back(e->Id);
    stored.push_back(std::move(ids));
    return {};
  }
  util::Status Ping() override { return {}; }
  util::Result<stor::QueryResult> Query(const model::QueryRequest&) override {
    return util::Error("not supported");
  }
  std::string_view DriverName() const override { return "fake"; }
  int64_t MaxBatchSize() const override { return 1 << 20; }

  void FailNext(int n) {
    std::lock_guard lock(mu);
    failNext = n;
  }
  int Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::vector<int64_t>> Stored() const {
    std::lock_guard lock(mu);
    return stored;
  }
  std::vector<size_t> StoredSizes() const {
    std::vector<size_t> out;
    for (const auto& b : Stored()) out.push_back(b.size());
    return out;
  }
  // Waits until at least `n` insert calls were made; false after `limit`.
  bool WaitCalls(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls >= n; });
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  int failNext = 0;
  int calls = 0;
  std::vector<std::vector<int64_t>> stored;
};

// Installs a FakeDB as the active back end for the life of the object.
class ActiveFake {
 public:
  ActiveFake() {
    auto owned = std::make_unique<FakeDB>();
    db = owned.get();
    stor::SetActiveForTest(std::move(owned));
  }
  ~ActiveFake() { stor::SetActiveForTest(nullptr); }
  ActiveFake(const ActiveFake&) = delete;
  ActiveFake& operator=(const ActiveFake&) = delete;

  FakeDB* db;
};

inline std::vector<model::EntryPtr> Entries(int64_t first, int n) {
  std::vector<model::EntryPtr> out;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_unique<model::Entry>();
    e->Id = first + i;
    e->Subject = "root";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace testdb
