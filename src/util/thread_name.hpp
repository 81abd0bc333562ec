#pragma once
// Names the calling thread, so that `ps -L`, `top -H` and profilers tell the daemon's threads
// apart. Names longer than 15 bytes are cut; a failure is ignored.

namespace util {

void SetThreadName(const char* name);

}  // namespace util
