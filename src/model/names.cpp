/*
 * Maps log type, level and result codes to their names and back through small constant tables of
 * (text, code) rows. Two templates scan a table linearly: codeOf goes from a name to a code and
 * nameOf from a code to a name. Each public function only picks one table and one direction. A
 * miss returns std::nullopt.
 */
#include "model/names.hpp"

#include <array>
#include <utility>

namespace model {

namespace {

using Row = std::pair<std::string_view, int64_t>;

// Constant tables: nothing to initialise at run time, so any thread may read them at any time.
constexpr std::array<Row, 3> kTypeDisplay = {{{"管理员日志", 1}, {"用户日志", 2}, {"系统日志", 3}}};
// TypeByKeyword and TypeKeyword both read this one table, so a keyword and its reverse lookup
// cannot drift apart.
constexpr std::array<Row, 3> kTypeKeywords = {{{"admlog", 1}, {"userlog", 2}, {"syslog", 3}}};
// The codes run 0..7 in table order, so LevelName(7) gives "debug" and LevelName(8) gives nullopt.
constexpr std::array<Row, 8> kLevels = {{{"emergency", 0},
                                         {"alert", 1},
                                         {"critical", 2},
                                         {"error", 3},
                                         {"warning", 4},
                                         {"notice", 5},
                                         {"informational", 6},
                                         {"debug", 7}}};
constexpr std::array<Row, 2> kResultDisplay = {{{"成功", 0}, {"失败", 1}}};
constexpr std::array<Row, 2> kResultNames = {{{"success", 0}, {"failed", 1}}};

// Compares bytes exactly, so case matters: "Debug" yields nullopt. On a duplicate name, the first
// row wins.
template <size_t N>
std::optional<int64_t> codeOf(const std::array<Row, N>& table, std::string_view name) {
  for (const auto& [text, code] : table)
    if (text == name) return code;
  return std::nullopt;
}

// The first row holding the code wins. Every table here has one row per code, so the answer is
// unique.
template <size_t N>
std::optional<std::string_view> nameOf(const std::array<Row, N>& table, int64_t code) {
  for (const auto& [text, c] : table)
    if (c == code) return text;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> TypeDisplayName(int64_t code) { return nameOf(kTypeDisplay, code); }
std::optional<int64_t> TypeByKeyword(std::string_view keyword) {
  return codeOf(kTypeKeywords, keyword);
}
std::optional<int64_t> LevelByName(std::string_view name) { return codeOf(kLevels, name); }
std::optional<std::string_view> ResultDisplayName(int64_t code) {
  return nameOf(kResultDisplay, code);
}
std::optional<int64_t> ResultByName(std::string_view name) { return codeOf(kResultNames, name); }

std::optional<std::string_view> TypeKeyword(int64_t code) { return nameOf(kTypeKeywords, code); }
std::optional<std::string_view> LevelName(int64_t code) { return nameOf(kLevels, code); }
std::optional<std::string_view> ResultName(int64_t code) { return nameOf(kResultNames, code); }

}  // namespace model
