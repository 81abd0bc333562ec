#include "stor/mysyslog/mysyslog.hpp"

namespace mysyslog {

namespace {
// Written only by Init during start-up, read afterwards.
config::SyslogSettings current;
}  // namespace

util::Status Init(const config::SyslogSettings& settings) {
  current = settings;
  if (!settings.Enable) return {};
  return util::Error("syslog mirror is not built yet");
}

util::Status Log(std::span<const model::EntryPtr>) {
  if (!current.Enable) return {};
  return util::Error("syslog mirror is not built yet");
}

}  // namespace mysyslog
