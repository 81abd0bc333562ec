#include "logger/logger.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace logger {
namespace {

// The one logger of the process. Output and form change only in Init and ResetForTest; every
// line is formatted and written under `mu`, so lines of concurrent threads never interleave and
// their times follow the order of the file.
struct Output {
  std::mutex mu;
  int fd = STDERR_FILENO;  // guarded by mu; the file after Init, else standard error
  bool fileForm = false;   // guarded by mu; LogFormatter layout with the caller
  std::string path;        // guarded by mu; named in write-failure notices
};

constinit std::atomic<int> gLevel{static_cast<int>(Level::kInfo)};

// Never destroyed: request tasks that are still running when the process exits may log.
Output& output() {
  static Output& out = *new Output;
  return out;
}

// Broken-down time of `t` at its own offset.
tm civil(const model::Time& t) {
  time_t shifted = static_cast<time_t>(t.sec + t.offset);
  tm out{};
  gmtime_r(&shifted, &out);
  return out;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A notice about the log itself: straight to standard error, best effort.
void notice(const std::string& text) {
  ssize_t rc = ::write(STDERR_FILENO, text.data(), text.size());
  (void)rc;
}

// A message that could not be formatted is dropped with a notice.
void formatFailed(int err) {
  notice(std::string("Failed to obtain reader, ") + std::strerror(err) + "\n");
}

// The form used on standard error before Init: time to the second, level, message.
std::string plainLine(const model::Time& now, Level level, std::string_view msg) {
  tm c = civil(now);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", c.tm_year + 1900,
                c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
  std::string line(stamp);
  line.append(LevelName(level)).append(": ").append(msg).push_back('\n');
  return line;
}

// Writes the whole line; retries after a signal and after a short write so the line is not
// cut. Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Formats and writes one line under the lock.
void emit(Level level, const char* file, int line, std::string_view msg) {
  Output& out = output();
  std::lock_guard lock(out.mu);
  model::Time now = model::Time::Now();
  std::string text = out.fileForm ? LogFormatter(now, level, file ? file : "", line, msg)
                                  : plainLine(now, level, msg);
  if (int err = writeAll(out.fd, text); err != 0) {
    std::string where = out.fd == STDERR_FILENO ? std::string("stderr") : out.path;
    notice("Failed to write to log, write " + where + ": " + std::strerror(err) + "\n");
  }
}

// Points the log at `fd` in the given form, then closes the previous output when it was a file
// of ours; the standard streams are never closed.
void switchOutput(int fd, bool fileForm, const std::string& path) {
  Output& out = output();
  int previous;
  {
    std::lock_guard lock(out.mu);
    previous = out.fd;
    out.fd = fd;
    out.fileForm = fileForm;
    out.path = path;
  }
  // No line is being written to `previous` any more: writers hold the lock while they use it.
  if (previous > STDERR_FILENO) ::close(previous);
}

bool parseLevel(std::string_view name, Level& level) {
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr struct {
    const char* name;
    Level level;
  } kNames[] = {
      {"panic", Level::kPanic},     {"fatal", Level::kFatal}, {"error", Level::kError},
      {"warn", Level::kWarning},    {"warning", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug},     {"trace", Level::kTrace},
  };
  for (const auto& n : kNames) {
    if (lower == n.name) {
      level = n.level;
      return true;
    }
  }
  return false;
}

}  // namespace

util::Status Init(const std::string& path, const std::string& level) {
  // Lines quote audit entries, so a new file is readable by its owner and group only.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return util::ErrnoError("open " + path, errno);

  switchOutput(fd, true, path);
  if (Level parsed; parseLevel(level, parsed)) gLevel.store(static_cast<int>(parsed));
  return {};
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}

void VLogf(Level level, const char* file, int line, const char* fmt, va_list ap) {
  if (!Enabled(level)) return;
  // Most messages fit the stack buffer; longer ones are formatted again at their size.
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return formatFailed(errno);
  if (static_cast<size_t>(n) < sizeof buf) {
    emit(level, file, line, std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  std::string msg(static_cast<size_t>(n), '\0');
  va_copy(copy, ap);
  int m = std::vsnprintf(msg.data(), msg.size() + 1, fmt, copy);
  va_end(copy);
  if (m < 0) return formatFailed(errno);
  msg.resize(static_cast<size_t>(m) < msg.size() ? static_cast<size_t>(m) : msg.size());
  emit(level, file, line, msg);
}

void Logf(Level level, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLogf(level, file, line, fmt, ap);
  va_end(ap);
}

void Log(Level level, const char* file, int line, std::string_view msg) {
  if (!Enabled(level)) return;
  emit(level, file, line, msg);
}

std::string LogFormatter(const model::Time& now, Level level, std::string_view file, int line,
                         std::string_view msg) {
  tm c = civil(now);
  const int year = c.tm_year + 1900;
  // Microseconds are truncated, never rounded up into the next second.
  const int micros = static_cast<int>(now.nsec / 1000);
  const std::string_view name = LevelName(level);
  char head[96];
  size_t n;
  if (year >= 0 && year <= 9999 && name.size() <= 7) {
    // Every line comes through here: digits by hand, at a fraction of snprintf's cost.
    char* p = head;
    auto digits = [&p](int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
      p += width;
    };
    digits(year, 4), *p++ = '-', digits(c.tm_mon + 1, 2), *p++ = '-', digits(c.tm_mday, 2);
    *p++ = ' ';
    digits(c.tm_hour, 2), *p++ = ':', digits(c.tm_min, 2), *p++ = ':', digits(c.tm_sec, 2);
    *p++ = '.', digits(micros, 6);
    *p++ = ' ', *p++ = '[';
    for (size_t i = name.size(); i < 7; ++i) *p++ = ' ';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ']', *p++ = ' ';
    n = static_cast<size_t>(p - head);
  } else {
    const std::string level(name);
    n = static_cast<size_t>(std::snprintf(head, sizeof head,
                                          "%04d-%02d-%02d %02d:%02d:%02d.%06d [%7s] ", year,
                                          c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec,
                                          micros, level.c_str()));
    n = std::min(n, sizeof head - 1);
  }
  const std::string_view base = baseName(file);
  char lineText[16];
  const int lineLen = static_cast<int>(
      std::to_chars(lineText, lineText + sizeof lineText, line).ptr - lineText);
  std::string out;
  out.reserve(n + base.size() + static_cast<size_t>(lineLen) + msg.size() + 3);
  out.append(head, n).append(base).push_back(':');
  out.append(lineText, static_cast<size_t>(lineLen)).push_back(' ');
  out.append(msg).push_back('\n');
  return out;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

void ResetForTest() {
  switchOutput(STDERR_FILENO, false, "");
  gLevel.store(static_cast<int>(Level::kInfo));
}

}  // namespace logger
