#pragma once
// The instant a local wall-clock time names, worked out by the C library rather than by the
// code under test, shown in the local zone.

#include <cstdint>
#include <ctime>

#include "model/timeval.hpp"

namespace qortest {

inline model::Time LocalTime(int y, int mo, int d, int h, int mi, int s, int32_t nsec = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return model::Time::Local(static_cast<int64_t>(std::mktime(&tm)), nsec);
}

}  // namespace qortest
