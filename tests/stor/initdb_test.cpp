// qorauditctl init-db, run as the operator would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testdb.hpp"

namespace {

// status stays -1 when popen fails or the tool does not exit normally.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the built tool through the shell. Stdout is read from the pipe, and stderr goes to a file
// in dir that is read only after pclose, when the tool has finished writing. Each run overwrites
// the previous stderr file.
ToolRun initDb(const std::string& dir, const std::string& config) {
  std::string errFile = dir + "/stderr";
  std::string cmd = std::string(QOR_BINARY_DIR) + "/tools/qorauditctl init-db --config " + config + " 2>" + errFile;
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(errFile);
  std::stringstream ss;
  ss << f.rdbuf();
  r.err = ss.str();
  return r;
}

// Writes a minimal config whose [db] section is the given text, appended verbatim. The temporary
// stream is closed at the end of the statement, so the file is complete before the path is
// returned.
std::string writeConfig(const std::string& dir, const std::string& db) {
  std::string path = dir + "/qorauditd.toml";
  std::ofstream(path) << "[server]\naddress = \"" << dir << "/sock\"\n[db]\n" << db;
  return path;
}

// A second run must report everything as already present and leave the seeded row unchanged.
const char* kFirstRun =
    "created tbl_audit_log\ncreated tbl_rotate_conf\nseeded tbl_rotate_conf\n";
const char* kSecondRun =
    "tbl_audit_log exists\ntbl_rotate_conf exists\ntbl_rotate_conf already has a row\n";
// Values in the column order of kSeedSelect.
const stortest::RawRow kSeedRow = {"1", "02:00:00", "7", "days", "30", "1000000", "100"};
const char* kSeedSelect =
    "SELECT rotate_interval, rotate_time, max_bak, strategy, days, maxcount, volumn FROM tbl_rotate_conf";

TEST(InitDbTest, SqliteFreshFileThenAgain) {
  stortest::TempDir dir;
  std::string file = dir.Path() + "/audit.db";
  std::string config = writeConfig(dir.Path(), "type = \"sqlite3\"\naddr = \"" + file + "\"\n");

  ToolRun first = initDb(dir.Path(), config);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kFirstRun);
  ToolRun second = initDb(dir.Path(), config);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kSecondRun);

  EXPECT_EQ(stortest::SqliteRows(file, kSeedSelect), std::vector<stortest::RawRow>{kSeedRow});
  // last_rotate is the time of creation, in a form the daemon reads as a time.
  auto last = *stortest::SqliteRows(file, "SELECT last_rotate FROM tbl_rotate_conf").at(0).at(0);
  EXPECT_TRUE(last.ends_with("+00:00")) << last;
  // Exactly one index on tbl_audit_log must exist after two runs, so the second run adds none.
  EXPECT_EQ(stortest::SqliteRows(file, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tbl_audit_log'")
                .size(),
            1u);
}

// The tool does not create the parent directory: it must exit 1, name the missing directory and
// leave no database file.
TEST(InitDbTest, SqliteMissingDirectoryIsAnError) {
  stortest::TempDir dir;
  std::string config = writeConfig(dir.Path(), "type = \"sqlite\"\naddr = \"" + dir.Path() + "/nodir/audit.db\"\n");
  ToolRun r = initDb(dir.Path(), config);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nodir does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(dir.Path() + "/nodir/audit.db").good());
}

// Dropping the audit database first makes the first run create it. A wrong password must exit 1,
// print nothing to stdout and report the server's refusal without echoing the password.
TEST(InitDbTest, MysqlFreshDatabaseThenAgainThenWrongPassword) {
  auto server = stortest::FixtureServer();
  if (!server) GTEST_SKIP() << "no private MariaDB (run through ctest with the mariadb fixture)";
  ASSERT_EQ(stortest::MysqlExec(*server, "DROP DATABASE IF EXISTS audit", false), "");
  stortest::TempDir dir;
  std::string db = "type = \"mysql\"\naddr = \"" + server->Addr + "\"\nuser = \"" + server->User + "\"\n";
  std::string config = writeConfig(dir.Path(), db + "passwd = \"" + server->Passwd + "\"\n");

  ToolRun first = initDb(dir.Path(), config);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, std::string("created database audit\n") + kFirstRun);
  ToolRun second = initDb(dir.Path(), config);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, std::string("database audit exists\n") + kSecondRun);
  EXPECT_EQ(stortest::MysqlRows(*server, kSeedSelect), std::vector<stortest::RawRow>{kSeedRow});
  EXPECT_EQ(stortest::MysqlRows(*server, "SHOW INDEX FROM tbl_audit_log WHERE Key_name = 'time'").size(), 1u);

  config = writeConfig(dir.Path(), db + "passwd = \"sesame-wrong\"\n");
  ToolRun wrong = initDb(dir.Path(), config);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("Access denied"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("sesame-wrong"), std::string::npos) << wrong.err;
}

// Nothing listens on port 1, so the connection fails and the error must name the configured
// address.
TEST(InitDbTest, MysqlServerNotListening) {
  stortest::TempDir dir;
  std::string config =
      writeConfig(dir.Path(), "type = \"mysql\"\naddr = \"127.0.0.1:1\"\nuser = \"qor\"\npasswd = \"pw\"\n");
  ToolRun r = initDb(dir.Path(), config);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("127.0.0.1:1"), std::string::npos) << r.err;
}

}  // namespace
