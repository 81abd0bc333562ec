/*
 * Thread-local state gives each thread its own hook and its own count of open scopes.
 */
#include "util/blocking.hpp"

namespace util {
namespace {

thread_local BlockingHook* tHook = nullptr;
thread_local int tDepth = 0;  // scopes open on this thread

}  // namespace

void SetBlockingHook(BlockingHook* hook) { tHook = hook; }

// Keeping the hook from entry means Leave reaches the same hook Enter did, even if it is replaced
// meanwhile.
BlockingScope::BlockingScope() : hook(tDepth++ == 0 ? tHook : nullptr) {
  if (hook != nullptr) hook->EnterBlocking();
}

BlockingScope::~BlockingScope() {
  --tDepth;
  if (hook != nullptr) hook->LeaveBlocking();
}

}  // namespace util
