// `qorauditctl write` run as a program, against a capture socket at the daemon's path.
#include <fcntl.h>
#include <qoraudit.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"

namespace {

// One finished run of the program: its exit status and everything it printed on standard output
// and standard error.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// The child's writes moved the file offset it shares with the parent to the end, so reading starts
// again from offset zero. The descriptor is closed here, so each memfd from runWrite is read
// exactly once.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  close(fd);
  return s;
}

// Runs the program as `qorauditctl write` followed by `args`. Standard output and standard error
// go to two anonymous memory files instead of pipes, so the parent can wait for the exit before
// reading without the child blocking on a full pipe.
Outcome runWrite(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(QOR_QORAUDITCTL), const_cast<char*>("write")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    // If exec fails, the forked copy of the test process leaves at once without running gtest's
    // exit handling, and the caller sees status 127.
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Outcome o;
  // A child killed by a signal gets -1, which matches none of the expected statuses.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.out = readAll(out);
  o.err = readAll(err);
  return o;
}

class QorauditctlWrite : public testing::Test {
 protected:
  void SetUp() override {
    // The program always talks to the fixed socket path under /tmp, so without a private /tmp a
    // real daemon could receive these entries.
    if (!clienttest::PrivateTmp().empty())
      GTEST_SKIP() << "no private /tmp: " << clienttest::PrivateTmp();
  }
};

TEST_F(QorauditctlWrite, BadValuesAreRefusedWithExit2) {
  const std::string hint = "\nRun 'qorauditctl write --help' for the options.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--level", "warn"},
       "bad --level 'warn': use emergency, alert, critical, error, warning, notice, "
       "informational, debug or a number"},
      {{"--type=audit"}, "bad --type 'audit': use admlog, userlog, syslog or a number"},
      {{"--result", "ok"}, "bad --result 'ok': use success, failed or a number"},
      {{"--result", "Success"}, "bad --result 'Success': use success, failed or a number"},
      {{"--product", "1.5"}, "bad --product '1.5': use a number"},
      {{"--mtype", "2147483648"}, "bad --mtype '2147483648': use a number"},
      {{"--stype", ""}, "bad --stype '': use a number"},
      {{"--subject", std::string(65, 's')}, "--subject is 65 bytes long, at most 64 fit"},
      {{"--detail", std::string(2049, 'd')}, "--detail is 2049 bytes long, at most 2048 fit"},
      {{"--level"}, "option --level needs a value"},
      {{"--colour", "red"}, "unknown option '--colour'"},
      {{"alice"}, "unexpected argument 'alice'"},
  };
  // Binding the daemon path means any datagram a refused run did send would show up in the Take at
  // the end.
  clienttest::CaptureSocket daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = runWrite(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "qorauditctl: " + c.err + hint);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(daemon.Take()) << "nothing is sent";
}

TEST_F(QorauditctlWrite, HelpGoesToStdout) {
  // --help placed after another option still prints the usage and exits 0.
  Outcome o = runWrite({"--subject", "x", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("usage: qorauditctl write [OPTIONS]\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("--reservation TEXT"), std::string::npos);
}

// No capture socket is bound here, so the socket file is absent and the failed send is reported
// with the system's text for ENOENT.
TEST_F(QorauditctlWrite, NoDaemonIsExit1WithTheReason) {
  Outcome o = runWrite({"--subject", "alice"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "qorauditctl: cannot reach qorauditd at /tmp/qoraudit.sock: No such file or "
            "directory\n");
}

// With no options the entry already carries level 6 and type 2, unlike the library's all-zero
// record.
TEST_F(QorauditctlWrite, SendsTheEntryFromItsOptions) {
  const std::string subject64(64, 'u');
  const struct {
    std::vector<std::string> args;
    std::string json;
  } cases[] = {
      {{},
       R"({"subject":"","subject_attr":"","object":"","object_attr":"","detail":"","result":0,)"
       R"("level":6,"type":2,"product":0,"mtype":0,"stype":0,"reservation":""})"},
      {{"--subject", subject64, "--subject-attr=uid=0", "--object", "/etc/passwd",
        "--object-attr", "file", "--detail", "said \"hi\"", "--result", "failed", "--level",
        "warning", "--type", "admlog", "--product", "-3", "--mtype", "7", "--stype=8",
        "--reservation", "r"},
       R"({"subject":")" + subject64 +
           R"(","subject_attr":"uid=0","object":"/etc/passwd","object_attr":"file",)"
           R"("detail":"said \"hi\"","result":1,"level":4,"type":1,"product":-3,"mtype":7,)"
           R"("stype":8,"reservation":"r"})"},
      // numbers for the named fields; a repeated option counts last and leaves nothing behind
      {{"--result", "1", "--level", "7", "--type", "3", "--subject", "longer", "--subject", "ab",
        "--level=-1"},
       R"({"subject":"ab","subject_attr":"","object":"","object_attr":"","detail":"",)"
       R"("result":1,"level":-1,"type":3,"product":0,"mtype":0,"stype":0,"reservation":""})"},
  };
  // One socket serves every case, so each run must leave exactly one datagram, which Take removes
  // before the next case.
  clienttest::CaptureSocket daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Outcome o = runWrite(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    auto d = daemon.Take();
    ASSERT_TRUE(d);
    // The first five bytes are the frame header, a type byte and a four-byte length, so only the
    // JSON body is compared.
    EXPECT_EQ(d->substr(5), c.json);
  }
}

}  // namespace
