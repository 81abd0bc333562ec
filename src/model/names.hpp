#pragma once
// The five name tables: built once, read-only, safe from any thread.
// Lookups answer std::nullopt when the key is not in the table (exact, case-sensitive).

#include <cstdint>
#include <optional>
#include <string_view>

namespace model {

std::optional<std::string_view> TypeDisplayName(int64_t code);    // 1 "管理员日志" ...
std::optional<int64_t> TypeByKeyword(std::string_view keyword);    // "admlog" 1, "userlog" 2, "syslog" 3
std::optional<int64_t> LevelByName(std::string_view name);         // "emergency" 0 .. "debug" 7
std::optional<std::string_view> ResultDisplayName(int64_t code);  // 0 "成功", 1 "失败"
std::optional<int64_t> ResultByName(std::string_view name);        // "success" 0, "failed" 1

// Reverse lookups for display in tools: the keyword/name of a code, if any.
std::optional<std::string_view> TypeKeyword(int64_t code);
std::optional<std::string_view> LevelName(int64_t code);
std::optional<std::string_view> ResultName(int64_t code);

}  // namespace model
