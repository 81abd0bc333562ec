#pragma once
// BlockingScope marks a region in which the calling thread may wait for long: for room in a
// full queue, for the database. A pool whose threads run tasks installs a BlockingHook on each
// of its threads, so that it can hand queued tasks to another thread while this one waits.
// On any other thread a BlockingScope does nothing. Scopes may nest; only the outermost one
// reaches the hook. A scope belongs to the thread that made it.

namespace util {

class BlockingHook {
 public:
  virtual void EnterBlocking() = 0;  // the thread is about to wait; must not throw
  virtual void LeaveBlocking() = 0;  // the wait is over; must not throw

 protected:
  ~BlockingHook() = default;
};

// Installs `hook` (or none, with nullptr) for the calling thread. The hook must outlive every
// scope the thread enters while it is installed.
void SetBlockingHook(BlockingHook* hook);

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  BlockingHook* hook;  // the hook told on entry, or null
};

}  // namespace util
