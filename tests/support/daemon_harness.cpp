/*
 * Drives the real daemon from a test. WriteConfig writes a TOML file into a private configuration
 * folder, and the Sqlite helpers run the sqlite3 shell through capture, which forks, pipes input
 * in and reads output back. Start forks a child that becomes the daemon inside a private mount
 * namespace with that folder bound over the daemon's fixed configuration path. Signal, Wait and
 * the destructor share pid and exitStatus: once Wait has reaped the child its status is cached and
 * nothing is sent to that pid again.
 */
#include "tests/support/daemon_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "server/socket/frame.hpp"

namespace testsupport {
namespace {

// The daemon reads its configuration from here; Start binds ConfDir() over it only inside the
// child's mount namespace.
constexpr const char* kDaemonConfDir = "/etc/qor/qorauditd";

// Makes a TOML basic string by wrapping the text in double quotes; the text itself is inserted
// unchanged.
std::string quote(const std::string& s) { return "\"" + s + "\""; }

// Runs argv with stdout captured; returns the output, or nothing when it did not exit 0.
std::optional<std::string> capture(std::vector<std::string> argv, const std::string& input) {
  // Everything the child needs is built before fork: other threads may hold the heap's lock.
  std::vector<char*> args;
  // The pointers refer into argv's own strings, which is why argv is taken by value and outlives
  // the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int in[2], out[2];
  // O_CLOEXEC keeps stray copies of the pipe ends out of the executed program; the child's dup2
  // copies onto 0 and 1 do not carry the flag and so survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A nonzero exit, a signal, or exit 127 from a failed exec all give nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result;
}

}  // namespace

// The real configuration directory is created on the host because a bind-mount target must already
// exist.
DaemonHarness::DaemonHarness() : dir("qordaemon") {
  std::filesystem::create_directories(ConfDir());
  std::filesystem::create_directories(kDaemonConfDir);  // the mount point must exist
}

DaemonHarness::~DaemonHarness() {
  // Only a child not yet reaped is killed, and it is then reaped so no zombie remains.
  if (pid > 0 && !exitStatus) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
}

void DaemonHarness::WriteConfig(const std::map<std::string, std::optional<std::string>>& settings) {
  std::map<std::string, std::optional<std::string>> all = {
      {"server.address", quote(SocketPath())},
      {"server.logfile", quote(LogPath())},
      {"server.loglevel", quote("debug")},
      {"db.type", quote("sqlite")},
      {"db.addr", quote(DbPath())},
  };
  // Test settings replace defaults of the same key; a nullopt value removes the key entirely.
  for (const auto& [k, v] : settings) all[k] = v;
  // Group the keys into their TOML tables.
  std::map<std::string, std::string> tables;
  for (const auto& [key, value] : all) {
    if (!value) continue;
    auto dot = key.find('.');
    // The text before the first dot names the table and the rest is the key, so "db.type" becomes
    // type = ... under [db]; a key without a dot is used whole for both.
    tables[key.substr(0, dot)] += key.substr(dot + 1) + " = " + *value + "\n";
  }
  std::string toml;
  // std::map orders the tables and keys, so the same settings always give the same text.
  for (const auto& [table, body] : tables) toml += "[" + table + "]\n" + body;
  WriteConfigText(toml);
}

void DaemonHarness::WriteConfigText(const std::string& toml) {
  std::ofstream(ConfDir() + "/qorauditd.toml", std::ios::trunc) << toml;
}

bool DaemonHarness::InitSqliteDb() {
  // The schema script is fed to the shell on stdin; success only means the shell exited 0.
  return capture({"sqlite3", DbPath()}, ReadFile(QOR_SQLITE_SCHEMA)).has_value();
}

std::string DaemonHarness::Sqlite(const std::string& sql) {
  // A failed run returns a marker that cannot equal any expected output.
  return capture({"sqlite3", DbPath(), sql}, "").value_or("<sqlite3 failed>");
}

bool DaemonHarness::Start() {
  // Everything the child needs is built before fork: other threads may hold the heap's lock.
  const std::string out = dir / "stdout", err = dir / "stderr", conf = ConfDir();
  // On fork failure pid is -1, so Signal, Wait and the destructor do nothing.
  pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // unshare and sh exec in turn, so the daemon keeps this pid and gets our signals.
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", conf.c_str(), kDaemonConfDir,
             QOR_DAEMON_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Clearing the cached status lets a harness whose earlier daemon was reaped track the new one.
  exitStatus.reset();
  return true;
}

bool DaemonHarness::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  // The whole log file is reread on every poll.
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

bool DaemonHarness::WaitServing(std::chrono::milliseconds timeout) {
  return WaitForLog("cache.goprocess: ", timeout);
}

void DaemonHarness::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (pid > 0 && !exitStatus) ::kill(pid, sig);
}

std::optional<int> DaemonHarness::Wait(std::chrono::milliseconds timeout) {
  // A reaped child keeps returning its cached status; before Start this returns nullopt.
  if (exitStatus || pid <= 0) return exitStatus;
  WaitUntil(
      [&] {
        int status;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        // A child killed by SIGKILL (9) reports 137; exit(3) reports 3.
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return exitStatus;
}

std::optional<int> DaemonHarness::Stop(int sig, std::chrono::milliseconds timeout) {
  Signal(sig);
  return Wait(timeout);
}

DatagramClient DaemonHarness::Client(const std::string& name) { return DatagramClient(dir / name); }

std::string DaemonHarness::Frame(uint8_t type, std::string_view payload) {
  return server::socket::RequestFrame(type, payload);
}

}  // namespace testsupport
