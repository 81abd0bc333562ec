#pragma once
// The syslog mirror: every batch stored in the database is also written to syslog when
// syslog.enable is set. Init is called once at start-up (before any worker runs) and keeps the
// settings; Log may then be called from the cache worker.

#include <span>

#include "config/config.hpp"
#include "model/records.hpp"
#include "util/result.hpp"

namespace mysyslog {

// Keeps the settings. A disabled mirror always succeeds; an enabled one fails for now with
// "syslog mirror is not built yet", so that start-up stops instead of silently not mirroring.
util::Status Init(const config::SyslogSettings& settings);

// Writes the batch to syslog; succeeds without doing anything when the mirror is disabled.
util::Status Log(std::span<const model::EntryPtr> batch);

}  // namespace mysyslog
