/*
 * Tests the logger against real files and fd 2. It covers line layout and the local time stamp,
 * the pure LogFormatter, level names from configuration, and lazy argument evaluation. It also
 * covers falling back to stderr before Init or after a failed one, new-file permissions, replacing
 * the open file, write errors and whole lines under concurrency. LoggerTest resets the logger's
 * global state and makes a fresh temporary directory around every test, so one test's Init never
 * reaches another. StderrCapture points fd 2 at a file so that what went to stderr can be read
 * back.
 */
#include "logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, trailing newline included, so an exact compare sees every byte.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops each newline and yields no empty entry after a final one, so "a\nb\n" gives two
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Points fd 2 at a temporary file for its lifetime; Text() returns what was written.
class StderrCapture {
 public:
  // mkstemp fills in the XXXXXX of name in place, so path is taken from it afterwards. The
  // original fd 2 is kept with dup before dup2 redirects it.
  StderrCapture() {
    char name[] = "/tmp/qor-logger-stderr-XXXXXX";
    file = ::mkstemp(name);
    path = name;
    saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(file);
    ::unlink(path.c_str());
  }
  // Restores fd 2 first so that later stderr output no longer lands in the file; the file is read
  // only after that.
  std::string Text() {
    restore();
    return readFile(path);
  }

 private:
  // saved becomes -1 once used, so the restore happens once even though both Text and the
  // destructor call it.
  void restore() {
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      saved = -1;
    }
  }
  int file = -1, saved = -1;
  std::string path;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The reset comes first so that no Init from an earlier test is still active; mkdtemp also fills
  // tmpl in place.
  void SetUp() override {
    logger::ResetForTest();
    char tmpl[] = "/tmp/qor-logger-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    logger::ResetForTest();
    fs::remove_all(dir);
  }
  fs::path dir;
};

// One file line: date, time with microseconds, bracketed level, caller, message.
const char* kLinePattern =
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{6} \[([ a-z]{7})\] ([^ :]+):(\d+) (.*)$)";

TEST_F(LoggerTest, FileLineHasLayoutCallerAndLocalTime) {
  fs::path log = dir / "qoraudit.log";
  { std::ofstream(log) << "earlier content\n"; }
  ASSERT_TRUE(logger::Init(log.string(), "info"));

  time_t before = ::time(nullptr);
  // __LINE__ sits on the same line as LOG_INFO, so it equals the caller line the logger records.
  LOG_INFO("stor init success, use: %s", "mysql"); const int line = __LINE__;
  time_t after = ::time(nullptr);

  auto lines = splitLines(readFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier content");  // appended, never truncated
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(kLinePattern))) << lines[1];
  // Group 7 is the level right-aligned in seven characters, so "info" has three leading spaces.
  EXPECT_EQ(m[7], "   info");
  // Only the caller's file name is kept, without its directories.
  EXPECT_EQ(m[8], "logger_test.cpp");
  EXPECT_EQ(std::stoi(m[9]), line);
  EXPECT_EQ(m[10], "stor init success, use: mysql");

  // The stamp is local time, within the second of the call.
  tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  // tm_isdst -1 lets mktime decide daylight saving, so the fields are read as local time. A stamp
  // written in UTC would land outside [before, after] in any zone off UTC.
  stamp.tm_isdst = -1;
  time_t t = ::mktime(&stamp);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(LoggerTest, FormatterLayout) {
  // 2024-03-01 07:05:09 UTC, shown one hour east; the fraction is truncated, not rounded.
  model::Time t{1709276709, 41300999, 3600};
  // Each case covers one rule. The path is cut after its last slash, and the level is
  // right-aligned in seven characters. A value outside the enum prints "unknown". Percent signs
  // and quotes in the message are written as given. In the shared time, 41300999 ns becomes 041300
  // microseconds, and the 3600 s offset turns 07:05:09 into 08:05:09.
  struct {
    logger::Level level;
    std::string file;
    int line;
    std::string msg;
    std::string want;
  } cases[] = {
      {logger::Level::kInfo, "/work/src/cmd/qorauditd/main.cpp", 42, "hello",
       "2024-03-01 08:05:09.041300 [   info] main.cpp:42 hello\n"},
      {logger::Level::kWarning, "cachequeue.cpp", 7, "full",
       "2024-03-01 08:05:09.041300 [warning] cachequeue.cpp:7 full\n"},
      {logger::Level::kError, "a/b.cpp", 1, "", "2024-03-01 08:05:09.041300 [  error] b.cpp:1 \n"},
      {logger::Level::kDebug, "x.cpp", 100000, "50% done \"q\"",
       "2024-03-01 08:05:09.041300 [  debug] x.cpp:100000 50% done \"q\"\n"},
      {static_cast<logger::Level>(42), "x.cpp", 3, "m",
       "2024-03-01 08:05:09.041300 [unknown] x.cpp:3 m\n"},
  };
  for (const auto& c : cases) {
    // The formatted line includes its trailing newline.
    EXPECT_EQ(logger::LogFormatter(t, c.level, c.file, c.line, c.msg), c.want);
  }
  // Trailing zeros of the microseconds are kept.
  EXPECT_EQ(logger::LogFormatter(model::Time{1709276709, 0, 0}, logger::Level::kTrace, "f.cpp",
                                 2, "z"),
            "2024-03-01 07:05:09.000000 [  trace] f.cpp:2 z\n");
  // A year beyond four digits is written whole.
  EXPECT_EQ(logger::LogFormatter(model::Time{253402300800, 5000, 0}, logger::Level::kInfo,
                                 "f.cpp", 1, "y"),
            "10000-01-01 00:00:00.000005 [   info] f.cpp:1 y\n");
}

TEST_F(LoggerTest, LevelFromConfiguration) {
  // Names match without regard to case, "warn" and "warning" are the same level, and an unknown or
  // empty name keeps info. Each level writes its own lines and all more severe ones.
  struct {
    const char* level;
    std::vector<std::string> want;  // bracket texts of the lines written, in order
  } cases[] = {
      {"info", {"  error", "warning", "   info"}},
      {"debug", {"  error", "warning", "   info", "  debug"}},
      {"DEBUG", {"  error", "warning", "   info", "  debug"}},
      {"WARN", {"  error", "warning"}},
      {"warning", {"  error", "warning"}},
      {"error", {"  error"}},
      {"verbose", {"  error", "warning", "   info"}},  // unknown name: stays info
      {"", {"  error", "warning", "   info"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Resetting before each Init, together with a separate file per case, keeps one case's level
    // and lines out of the next.
    logger::ResetForTest();
    fs::path log = dir / ("level" + std::to_string(n++) + ".log");
    ASSERT_TRUE(logger::Init(log.string(), c.level));
    LOG_ERROR("e %d", 1);
    LOG_WARN("w %d", 2);
    LOG_INFO("i %d", 3);
    LOG_DEBUG("d %d", 4);
    std::vector<std::string> got;
    for (const auto& l : splitLines(readFile(log))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, std::regex(kLinePattern))) << l;
      got.push_back(m[7]);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LoggerTest, DroppedMessagesAreNotFormatted) {
  ASSERT_TRUE(logger::Init((dir / "a.log").string(), "info"));
  // touch counts evaluations. If the filtered LOG_DEBUG evaluated its arguments, evaluated would
  // already be 1 before LOG_INFO.
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  LOG_DEBUG("%d", touch());
  EXPECT_EQ(evaluated, 0);
  LOG_INFO("%d", touch());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, StandardErrorBeforeInitAndWhenFileCannotBeOpened) {
  StderrCapture cap;
  LOG_INFO("before init %d", 1);
  // "missing" does not exist and Init does not create it, so the open fails and the error names
  // the path.
  auto st = logger::Init((dir / "missing" / "qoraudit.log").string(), "debug");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("missing/qoraudit.log"), std::string::npos) << st.error().msg;
  LOG_INFO("after failed init %d", 2);
  LOG_DEBUG("debug stays hidden %d", 3);  // the configured level is not applied
  std::string text = cap.Text();

  auto lines = splitLines(text);
  // Both lines appear even though Init failed, showing the logger keeps writing to stderr.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_NE(lines[0].find("before init 1"), std::string::npos);
  EXPECT_NE(lines[1].find("after failed init 2"), std::string::npos);
  EXPECT_EQ(text.find("logger_test.cpp"), std::string::npos);  // no caller on stderr
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(LoggerTest, NewFileIsNotReadableByOthers) {
  fs::path log = dir / "new.log";
  // A zero umask removes the process mask, so the file shows exactly the mode the logger requests,
  // 0640. The mask is restored right after.
  mode_t old = ::umask(0);
  auto st = logger::Init(log.string(), "info");
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(fs::status(log).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LoggerTest, FailedInitKeepsTheOpenFile) {
  fs::path log = dir / "a.log";
  ASSERT_TRUE(logger::Init(log.string(), "warn"));
  // Neither the path nor the "debug" level of the failed call takes effect. a.log stays open at
  // warn, so the info line is dropped and only the warning lands.
  ASSERT_FALSE(logger::Init((dir / "missing" / "b.log").string(), "debug"));
  LOG_INFO("not written %d", 1);
  LOG_WARN("still here %d", 2);
  auto lines = splitLines(readFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning] logger_test.cpp:"), std::string::npos) << lines[0];
}

// Whether `target` is open in this process.
bool isOpen(const fs::path& target) {
  // Each /proc/self/fd entry is a symlink to the opened file. With an error_code, read_symlink
  // returns an empty path instead of throwing, and that never equals target.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) return true;
  }
  return false;
}

TEST_F(LoggerTest, InitClosesThePreviousFileButNeverStandardError) {
  fs::path a = dir / "a.log", b = dir / "b.log";
  ASSERT_TRUE(logger::Init(a.string(), "info"));
  EXPECT_TRUE(isOpen(a));
  ASSERT_TRUE(logger::Init(b.string(), "info"));
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  // F_GETFD not returning -1 shows fd 2 survived the closing of a.log.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);

  LOG_INFO("to b");
  EXPECT_EQ(readFile(a), "");
  EXPECT_NE(readFile(b).find("to b"), std::string::npos);
}

TEST_F(LoggerTest, WriteFailureIsNoticedAndLoggingGoesOn) {
  // /dev/full opens but every write fails with ENOSPC, so each log call reports the failure on
  // stderr.
  ASSERT_TRUE(logger::Init("/dev/full", "info"));
  StderrCapture cap;
  LOG_INFO("lost %d", 1);
  LOG_ERROR("lost too %d", 2);
  std::string want = "Failed to write to log, write /dev/full: No space left on device\n";
  // One report per lost message shows logging carries on after the first failure.
  EXPECT_EQ(cap.Text(), want + want);
}

TEST_F(LoggerTest, MessageWithNewlineSpansTwoLines) {
  fs::path log = dir / "a.log";
  ASSERT_TRUE(logger::Init(log.string(), "info"));
  // Newlines in the message are not escaped, so the second half starts a line of its own with no
  // prefix.
  LOG_WARN("first %s", "half\nsecond half");
  auto lines = splitLines(readFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kLinePattern))) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" first half"));
  EXPECT_EQ(lines[1], "second half");
}

TEST_F(LoggerTest, PlainLogAndLongMessages) {
  fs::path log = dir / "a.log";
  ASSERT_TRUE(logger::Init(log.string(), "info"));
  std::string big(5000, 'x');
  // Log takes a finished message, so "100%" is printed as is; the path is still cut to plain.cpp.
  logger::Log(logger::Level::kInfo, "/src/x/plain.cpp", 9, "100% plain");
  LOG_INFO("long %s end", big.c_str());
  // Log filters by level too, so debug under info writes nothing.
  logger::Log(logger::Level::kDebug, "plain.cpp", 10, "hidden");
  auto lines = splitLines(readFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[   info] plain.cpp:9 100% plain")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" long " + big + " end"));
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  fs::path log = dir / "a.log";
  ASSERT_TRUE(logger::Init(log.string(), "info"));
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a line cut into pieces would show.
      std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LOG_INFO("t%d n%d %s", t, i, body.c_str());
    });
  }
  for (auto& th : threads) th.join();

  auto lines = splitLines(readFile(log));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  // The pattern covers everything up to the last space. The body has no spaces, so find_last_of('
  // ') separates the header from the 3000-character body.
  std::regex head(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[   info\] logger_test\.cpp:\d+ t(\d) n(\d+) $)");
  for (const auto& l : lines) {
    auto bodyAt = l.find_last_of(' ') + 1;
    std::string prefix = l.substr(0, bodyAt);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << prefix;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines keep their order
    // A body made only of its own thread's letter shows that no other thread's bytes were mixed
    // into the line.
    EXPECT_EQ(l.substr(bodyAt), std::string(3000, static_cast<char>('a' + t)));
  }
}

}  // namespace
