#pragma once
// Points the daemon log at a fresh temporary file at debug level for the life of the object,
// and reads back the messages (the part of each line after "file:line ").

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace testlog {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/qor-test-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    path = tmpl;
    auto s = logger::Init(path, "debug");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().msg);
  }
  ~LogCapture() {
    logger::ResetForTest();
    ::unlink(path.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // "<date> <time> [  level] file:line message"
      auto bracket = line.find("] ");
      auto blank = bracket == std::string::npos ? bracket : line.find(' ', bracket + 2);
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }
  // Messages that contain `part`, in order.
  std::vector<std::string> Grep(std::string_view part) const {
    std::vector<std::string> all = Messages(), out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const std::string& m) { return m.find(part) != std::string::npos; });
    return out;
  }
  // Position of the first message equal to `msg`, or -1.
  long IndexOf(std::string_view msg) const {
    std::vector<std::string> all = Messages();
    auto it = std::find(all.begin(), all.end(), msg);
    return it == all.end() ? -1 : it - all.begin();
  }

  std::string path;
};

}  // namespace testlog
