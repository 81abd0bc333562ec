#pragma once
// The daemon log: one process-wide logger, one line per message, one write(2) per line under a
// lock. Before Init (and when Init could not open the file) lines go to standard error at level
// info in a plain form without the caller. After Init they go to the file in the LogFormatter
// layout: "2024-03-01 08:05:09.041300 [   info] main.cpp:42 message\n".
// Log through the LOG_* macros so that each line names the file and line of the statement.

#include <cstdarg>
#include <string>
#include <string_view>

#include "model/timeval.hpp"
#include "util/result.hpp"

namespace logger {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Opens `path` (append, create 0640), switches output to it, turns the caller on and applies
// `level` when it names a level ("warn"/"warning", any letter case); an unknown name keeps the
// current level. On an open failure returns the error and changes nothing.
util::Status Init(const std::string& path, const std::string& level);

// True when a message at `level` would be written; checked before formatting.
bool Enabled(Level level);

// Formats printf-style and writes one line. `file` may be a full path; its base name is printed.
void Logf(Level level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void VLogf(Level level, const char* file, int line, const char* fmt, va_list ap);
void Log(Level level, const char* file, int line, std::string_view msg);

// The file line layout, without I/O: time, " [%7s] ", base name ":" line, blank, msg, newline.
std::string LogFormatter(const model::Time& now, Level level, std::string_view file, int line,
                         std::string_view msg);
// "panic" ... "trace"; "unknown" for any other value.
std::string_view LevelName(Level level);

// Tests only: back to standard error, plain form, level info (closes a file opened by Init).
void ResetForTest();

}  // namespace logger

#define QOR_LOG(level, ...)                                            \
  do {                                                                 \
    if (::logger::Enabled(level)) ::logger::Logf(level, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define LOG_ERROR(...) QOR_LOG(::logger::Level::kError, __VA_ARGS__)
#define LOG_WARN(...) QOR_LOG(::logger::Level::kWarning, __VA_ARGS__)
#define LOG_INFO(...) QOR_LOG(::logger::Level::kInfo, __VA_ARGS__)
#define LOG_DEBUG(...) QOR_LOG(::logger::Level::kDebug, __VA_ARGS__)
