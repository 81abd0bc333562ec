#pragma once
// How the SQLite back end keeps times: as text in the zone the time was taken in, for example
// "2024-03-01 16:05:09.1234567+08:00" (fraction only when not zero, trailing zeros dropped).
// Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "model/timeval.hpp"

namespace stor {

// The stored text of `t`, at t's own offset.
std::string SqliteTimeText(const model::Time& t);

// The same text written into `out`, which holds at least kSqliteTimeTextMax bytes (no
// terminating zero); returns its length. For the insert path, which formats a batch at a time.
inline constexpr size_t kSqliteTimeTextMax = 48;
size_t FormatSqliteTime(const model::Time& t, char* out);

// Reads the text of a date-time column. Accepted, tried in this order:
//   "2006-01-02 15:04:05[.frac] -0700 MST" (anything from "m=" on is ignored);
//   then, after one trailing "Z" is dropped, with a blank or "T" between date and time:
//   date time[.frac]+hh:mm, date time[.frac], date hh:mm, date alone.
// Forms without an offset are read as UTC. nullopt when the text fits none of them.
std::optional<model::Time> ParseSqliteTime(std::string_view text);

// True for a declared column type of datetime, date or timestamp (any letter case).
bool IsSqliteTimeDecl(std::string_view decl);

}  // namespace stor
