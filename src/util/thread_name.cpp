#include "util/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace util {

void SetThreadName(const char* name) {
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  // strncpy writes no terminator for names of 15 bytes or more.
  cut[sizeof cut - 1] = '\0';
  (void)::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace util
