#pragma once
// DaemonHarness runs the real qorauditd for an end-to-end test. Each harness has a private
// directory holding the configuration folder, the socket, the log, the database file and the
// daemon's stdout/stderr. Start runs the daemon in a private mount namespace with the
// configuration folder bound over /etc/qor/qorauditd, so nothing there changes and tests may
// run beside another daemon. The destructor kills a daemon still running and removes the
// directory. Needs root (unshare, mount). Use from one thread.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/datagram_client.hpp"

namespace testsupport {

using namespace std::chrono_literals;

class DaemonHarness {
 public:
  DaemonHarness();
  ~DaemonHarness();
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  const std::string& Dir() const { return dir.Path(); }
  std::string ConfDir() const { return dir / "conf"; }
  std::string SocketPath() const { return dir / "qorauditd.sock"; }
  std::string LogPath() const { return dir / "qorauditd.log"; }
  std::string DbPath() const { return dir / "audit.db"; }

  // Writes conf/qorauditd.toml from the test defaults (server.address = SocketPath(),
  // server.logfile = LogPath(), server.loglevel = "debug", db.type = "sqlite",
  // db.addr = DbPath()) overlaid by `settings`: "section.key" -> the TOML value as written
  // ("\"postgres\"", "0"); a key mapped to nullopt is left out.
  void WriteConfig(const std::map<std::string, std::optional<std::string>>& settings = {});
  // Writes conf/qorauditd.toml exactly as given.
  void WriteConfigText(const std::string& toml);
  // Creates the SQLite tables in DbPath() from the project's schema. False on failure.
  bool InitSqliteDb();
  // Runs one statement on DbPath() with the sqlite3 shell; returns its output, trimmed.
  std::string Sqlite(const std::string& sql);

  // Starts the daemon. False when it could not be started at all.
  bool Start();
  // True once the daemon serves: the log shows its permit pool line.
  bool WaitServing(std::chrono::milliseconds timeout = 10s);
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  // The exit status (128 + signal number when a signal ended it), or nothing when it is still
  // running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 15s);
  // Signal, then Wait.
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = 15s);
  pid_t Pid() const { return pid; }

  std::string Log() const { return ReadFile(LogPath()); }
  std::string Stderr() const { return ReadFile(dir / "stderr"); }

  // A client bound to a fresh path in Dir().
  DatagramClient Client(const std::string& name = "client");
  // One request frame: type byte, big-endian payload length, payload.
  static std::string Frame(uint8_t type, std::string_view payload);

 private:
  TempDir dir;
  pid_t pid = -1;
  std::optional<int> exitStatus;
};

}  // namespace testsupport
