/*
 * Checks the tables that map type, level and result codes to names and back. Each listed row must
 * resolve in both directions. Anything else yields std::nullopt: another letter case, an
 * abbreviation, trailing blanks, an empty name or a code just outside a table. Display names are
 * checked only for types and results.
 */
#include "model/names.hpp"

#include <gtest/gtest.h>

namespace model {
namespace {

TEST(Names, ForwardAndReverseLookups) {
  struct Row {
    std::string_view name;
    int64_t code;
  };
  // Type codes run from 1 to 3, levels from 0 to 7 and results from 0 to 1. The miss test below
  // probes the codes just outside each of these ranges.
  const Row types[] = {{"admlog", 1}, {"userlog", 2}, {"syslog", 3}};
  const Row levels[] = {{"emergency", 0}, {"alert", 1},  {"critical", 2},      {"error", 3},
                        {"warning", 4},   {"notice", 5}, {"informational", 6}, {"debug", 7}};
  const Row results[] = {{"success", 0}, {"failed", 1}};
  for (const auto& r : types) {
    EXPECT_EQ(TypeByKeyword(r.name), r.code);
    EXPECT_EQ(TypeKeyword(r.code), r.name);
  }
  for (const auto& r : levels) {
    EXPECT_EQ(LevelByName(r.name), r.code);
    EXPECT_EQ(LevelName(r.code), r.name);
  }
  for (const auto& r : results) {
    EXPECT_EQ(ResultByName(r.name), r.code);
    EXPECT_EQ(ResultName(r.code), r.name);
  }
  EXPECT_EQ(TypeDisplayName(1), "管理员日志");
  EXPECT_EQ(TypeDisplayName(2), "用户日志");
  EXPECT_EQ(TypeDisplayName(3), "系统日志");
  EXPECT_EQ(ResultDisplayName(0), "成功");
  EXPECT_EQ(ResultDisplayName(1), "失败");
}

TEST(Names, MissesAreExact) {
  // Only the names of the tables exist: no abbreviations, no other letter case.
  for (std::string_view name : {"warn", "info", "Debug", "DEBUG", "", "debug ", "err"})
    EXPECT_EQ(LevelByName(name), std::nullopt) << name;
  for (std::string_view name : {"Admlog", "adm", "", "管理员日志"})
    EXPECT_EQ(TypeByKeyword(name), std::nullopt) << name;
  for (std::string_view name : {"Success", "failure", "成功", ""})
    EXPECT_EQ(ResultByName(name), std::nullopt) << name;
  for (int64_t code : {-1, 0, 4}) {
    EXPECT_EQ(TypeDisplayName(code), std::nullopt) << code;
    EXPECT_EQ(TypeKeyword(code), std::nullopt) << code;
  }
  for (int64_t code : {-1, 8}) EXPECT_EQ(LevelName(code), std::nullopt) << code;
  for (int64_t code : {-1, 2}) {
    EXPECT_EQ(ResultDisplayName(code), std::nullopt) << code;
    EXPECT_EQ(ResultName(code), std::nullopt) << code;
  }
}

}  // namespace
}  // namespace model
