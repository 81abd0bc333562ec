/*
 * Tests the unix datagram socket server end to end. Each test gets a temporary directory, logs at
 * debug level to a file in it, runs the server on its own thread against a fresh CacheQueue, and
 * drives it with DatagramClient sockets. Checks then read the replies, the queue's entries and
 * waiting inserts, and lines grepped from the log file. startServing returns only after the server
 * has logged its settings, and TearDown stops whatever is still running. The permission test forks
 * a child that sends as uid 65534 and so needs the tests to run as root.
 */
#include "server/socket/unixgramserver.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "model/format.hpp"
#include "model/json.hpp"
#include "server/socket/frame.hpp"
#include "tests/support/datagram_client.hpp"

namespace server::socket {
namespace {

using namespace std::chrono_literals;
using testsupport::DatagramClient;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A reply frame written out by hand: 4-byte big-endian length, then the JSON.
std::string replyBytes(const std::string& json) {
  // Only the two low bytes of the length are filled, so this suits JSON shorter than 65536 bytes.
  // For example, the 21-byte {"status":4,"msg":""} becomes 00 00 00 15 followed by the JSON.
  std::string out(4, '\0');
  out[2] = static_cast<char>(json.size() >> 8);
  out[3] = static_cast<char>(json.size());
  return out + json;
}

// An insert frame of exactly `size` bytes whose subject is padding.
std::string insertFrameOfSize(size_t size) {
  // The shell is 14 bytes, so the padding is size - kHeaderSize - 14 and the frame comes out at
  // exactly `size`. Callers must pass at least kHeaderSize + 14, since the subtraction is
  // unsigned.
  const std::string shell = "{\"subject\":\"\"}";
  return RequestFrame(
      kInsert, "{\"subject\":\"" + std::string(size - kHeaderSize - shell.size(), 'a') + "\"}");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(logger::Init(logPath(), "debug")); }
  // Ignores the stop status so that a test that already stopped, or never started, still tears
  // down. It then resets the logger before the next test's SetUp initializes it again.
  void TearDown() override {
    (void)stopServer();
    logger::ResetForTest();
  }

  // Each call builds a new queue, so a test that restarts the server starts from an empty queue.
  // `ran` is cleared before the thread starts and set only after Run returns.
  void startServer(int64_t goProcess = 800, const std::string& adminGroup = "",
                   size_t capacity = 10000, std::string network = kNetwork) {
    queue = std::make_unique<cache::CacheQueue>(capacity);
    config::ServerSettings s;
    s.Address = socketPath();
    s.GoProcess = goProcess;
    s.AdminGroup = adminGroup;
    server = std::make_unique<UnixGramSocketServer>(s, *queue, std::move(network));
    ran = false;
    runner = std::thread([this] {
      runResult = server->Run();
      ran = true;
    });
  }
  // Counts the settings line before starting because the log file outlives a restart within one
  // test. On the second start, merely waiting for the text to appear would pass at once.
  void startServing(int64_t goProcess = 800, const std::string& adminGroup = "",
                    size_t capacity = 10000) {
    size_t before = countInLog("cache.goprocess: ");
    startServer(goProcess, adminGroup, capacity);
    ASSERT_TRUE(WaitUntil([&] { return countInLog("cache.goprocess: ") > before; }, 5s));
  }
  // Joins the runner after Stop because Run returns on the runner thread. Resetting `server` makes
  // a second call, such as the one in TearDown, return at once.
  util::Status stopServer() {
    if (!server) return {};
    auto st = server->Stop();
    runner.join();
    server.reset();
    return st;
  }

  // Takes everything queued in one call; the bound is far above any capacity these tests give the
  // queue.
  std::vector<model::EntryPtr> drain() {
    std::vector<model::EntryPtr> out;
    queue->TryPopSome(out, 1000000);
    return out;
  }
  std::string log() { return ReadFile(logPath()); }
  // Rereads the whole file on every call and advances by one character after each match, so
  // overlapping matches count: "aa" in "aaa" counts 2.
  size_t countInLog(const std::string& text) {
    std::string l = log();
    size_t n = 0;
    for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) ++n;
    return n;
  }
  bool waitLog(const std::string& text) {
    return WaitUntil([&] { return log().find(text) != std::string::npos; }, 5s);
  }
  std::string socketPath() { return dir / "server.sock"; }
  std::string logPath() { return dir / "test.log"; }
  DatagramClient client(const std::string& name = "client.sock") {
    return DatagramClient(dir / name);
  }

  TempDir dir{"qorserver"};
  std::unique_ptr<cache::CacheQueue> queue;
  std::unique_ptr<UnixGramSocketServer> server;
  // TearDown joins this thread through stopServer. A std::thread still joinable when the fixture
  // is destroyed would call std::terminate.
  std::thread runner;
  // Atomic because the runner thread writes it while the test thread reads it.
  std::atomic<bool> ran{false};
  util::Status runResult;
};

TEST_F(ServerTest, SetUpBindsWorldWritableSocketAndLogs) {
  startServing(7);
  struct stat st;
  ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 0666 means any local user can send to the socket; access to queries is decided per request
  // instead.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_NE(log().find("process [" + std::to_string(::getpid()) + "] bind to unixgram [" +
                       socketPath() + "]"),
            std::string::npos);
  EXPECT_NE(log().find("cache.goprocess: 7"), std::string::npos);
}

TEST_F(ServerTest, SizeLimitsDecideBetweenDispatchAndStatusReply) {
  startServing();
  const std::string tooShort = replyBytes("{\"status\":4,\"msg\":\"\"}");
  const std::string tooLong = replyBytes("{\"status\":3,\"msg\":\"\"}");
  // The sizes sit at the edges of the limits. 0 and 4 get the too-short reply, 5 (a header with an
  // empty payload) only a parse error, 16384 is queued, and 16385 and 20000 get the too-long
  // reply.
  struct Case {
    size_t size;
    std::string reply;  // "" = none expected
    bool queued;
  } cases[] = {
      {0, tooShort, false}, {4, tooShort, false},    {5, "", false},
      {16384, "", true},    {16385, tooLong, false}, {20000, tooLong, false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE("datagram of " + std::to_string(tc.size) + " bytes");
    std::string frame = tc.size < kHeaderSize    ? std::string(tc.size, '\x01')
                        : tc.size == kHeaderSize ? RequestFrame(kInsert, "")
                                                 : insertFrameOfSize(tc.size);
    ASSERT_EQ(frame.size(), tc.size);
    // Counted before sending so that the wait below needs a new parse error for this case.
    size_t parseErrors = countInLog("[" + c.Path() + "] parsed log entry err: ");
    ASSERT_EQ(c.SendTo(socketPath(), frame), 0);

    if (!tc.reply.empty()) {
      // value_or turns a missing reply into a readable mismatch instead of an empty optional.
      EXPECT_EQ(c.Receive(2s).value_or("<none>"), tc.reply);
      std::string what = tc.size < kMinRequestSize ? "too short" : "too long";
      EXPECT_TRUE(waitLog("message from " + c.Path() + " " + what + ", drop this request"));
    } else if (tc.queued) {
      ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1; }, 2s));
      auto entries = drain();
      // The subject holds all the padding: the frame size minus the header and the 14-byte shell.
      EXPECT_EQ(entries[0]->Subject.size(), tc.size - kHeaderSize - 14);
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] { return countInLog("[" + c.Path() + "] parsed log entry err: ") > parseErrors; },
          2s));
    }
    // Makes sure no case leaves a stray reply that the next case would read as its own.
    EXPECT_FALSE(c.Receive(100ms).has_value()) << "no other reply";
  }
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(ServerTest, InsertQueuesDecodedEntryStampedAtReceipt) {
  startServing();
  struct Case {
    std::string name;
    std::string frame;
    bool queued;
    std::string subject;
  } cases[] = {
      {"plain", RequestFrame(kInsert, R"({"subject":"root","result":0,"level":6,"type":1})"), true,
       "root"},
      {"null payload", RequestFrame(kInsert, "null"), true, ""},
      {"time in payload is replaced",
       RequestFrame(kInsert, R"({"subject":"t","time":"2001-01-01T00:00:00Z"})"), true, "t"},
      {"length field ignored",
       RequestFrame(kInsert, "{\"subject\":\"" + std::string(186, 'x') + "\"}"), true,
       std::string(186, 'x')},
      {"array of entries", RequestFrame(kInsert, R"([{"subject":"a"}])"), false, ""},
      {"trailing zero byte", RequestFrame(kInsert, std::string(R"({"subject":"z"})") + '\0'), false,
       ""},
      {"time not RFC 3339", RequestFrame(kInsert, R"({"time":"yesterday"})"), false, ""},
  };
  // This is the "length field ignored" case. Its entry is still decoded from all its bytes, so the
  // expected subject keeps all 186 characters.
  cases[3].frame[4] = 10;  // the length field says 10; all 200 payload bytes count
  cases[3].frame[3] = 0;
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t parseErrors = countInLog("[" + c.Path() + "] parsed log entry err: ");
    // Taken before the send, so the receipt stamp must fall between this and the time read after
    // the entry arrives.
    auto before = model::Time::Now();
    ASSERT_EQ(c.SendTo(socketPath(), tc.frame), 0);
    if (tc.queued) {
      ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1; }, 2s));
      auto entries = drain();
      const model::Entry& e = *entries[0];
      EXPECT_EQ(e.Subject, tc.subject);
      EXPECT_GE(e.Time, before);
      EXPECT_LE(e.Time, model::Time::Now());
      EXPECT_EQ(e.Detail, "");
      EXPECT_EQ(e.Id, 0);
    } else {
      EXPECT_TRUE(WaitUntil(
          [&] { return countInLog("[" + c.Path() + "] parsed log entry err: ") > parseErrors; },
          2s));
    }
    EXPECT_FALSE(c.Receive(100ms).has_value()) << "an insert is never answered";
  }
  EXPECT_EQ(queue->Size(), 0u);
  EXPECT_NE(log().find("[" + c.Path() + "] got insert request"), std::string::npos);
  EXPECT_NE(log().find("parsed log: {Id:0 Subject:root"), std::string::npos);
}

TEST_F(ServerTest, UnknownTypesAreDroppedWithOnlyTheReceiveLine) {
  startServing(1);  // one task at a time: the last request's reply means all are done
  auto c = client();
  for (uint8_t type : {0, 5, 255}) ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(type, "{}")), 0);
  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kGetRotate, "")), 0);
  ASSERT_TRUE(c.ReceiveReply(2s).has_value());
  EXPECT_FALSE(c.Receive(200ms).has_value());

  // One receive line per datagram: three unknown types and the get-rotate request.
  EXPECT_EQ(countInLog("receive message from [" + c.Path() + "]"), 4u);
  EXPECT_EQ(countInLog("[" + c.Path() + "] got get rotate request"), 1u);
  // Five mentions in all are the four receive lines plus the get-rotate line, so the unknown types
  // add no other line naming the client.
  EXPECT_EQ(countInLog(c.Path()), 5u) << log();
}

TEST_F(ServerTest, LongReplyIsSplitInto64KiBDatagrams) {
  startServing();
  auto c = client();
  model::QueryResponse reply;
  // Encodes an empty reply to learn the fixed part, then pads Msg so the whole JSON is exactly
  // 70000 bytes.
  const size_t shell = model::Encode(reply).value().size();
  reply.Msg.assign(70000 - shell, 'm');
  const std::string json = model::Encode(reply).value();
  ASSERT_EQ(json.size(), 70000u);

  ASSERT_TRUE(server->writeResponse(Peer::AtPath(c.Path()), reply));
  auto first = c.Receive(2s);
  auto second = c.Receive(2s);
  ASSERT_TRUE(first && second);
  // The first datagram is the 4-byte length plus the first 65532 JSON bytes. The second carries
  // the remaining 70000 - 65532 = 4468 bytes with no header of its own.
  ASSERT_EQ(first->size(), 65536u);
  EXPECT_EQ(first->substr(0, 4), std::string("\x00\x01\x11\x70", 4));  // 70000
  EXPECT_EQ(first->substr(4), json.substr(0, 65532));
  ASSERT_EQ(second->size(), 4468u);
  EXPECT_EQ(*second, json.substr(65532));
}

TEST_F(ServerTest, ReplyToUnnamedSenderIsLoggedAsNil) {
  startServing();
  // This client has no bound path, so the server has no address to reply to and logs the sender as
  // <nil>.
  DatagramClient unnamed;
  ASSERT_EQ(unnamed.SendTo(socketPath(), RequestFrame(kGetRotate, "")), 0);
  EXPECT_TRUE(waitLog("write response to unix <nil> error: missing address"));
  EXPECT_NE(log().find("[<nil>] got get rotate request"), std::string::npos);

  ASSERT_EQ(unnamed.SendTo(socketPath(), "\x01"), 0);
  EXPECT_TRUE(waitLog("message from <nil> too short, drop this request"));
}

// Sends `frame` from a child process running as uid 65534 (nobody) with primary group `gid`,
// and returns the reply it got ("" for none within a second) and the child's pid.
std::pair<std::string, pid_t> requestAsNobody(const std::string& serverPath,
                                              const std::string& clientPath, gid_t gid,
                                              const std::string& frame) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {"<pipe failed>", 0};
  // Bound before the fork so that the child inherits the descriptor and can use it after losing
  // root.
  DatagramClient c(clientPath);  // bound as root before the child drops its rights
  pid_t child = ::fork();
  // Groups go first and uid last, since after setuid to 65534 the child could no longer change its
  // groups. Exit codes 3 and 4 tell the setup failures apart in a debugger, though the parent
  // treats any non-zero exit alike.
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed sockaddr_un supplies it, so the path must be shorter
    // than sun_path.
    std::memcpy(a.sun_path, serverPath.c_str(), serverPath.size());
    if (::sendto(c.Fd(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) <
        0)
      ::_exit(4);
    // Makes recv give up after one second, so a request that gets no reply ends with nothing
    // written to the pipe.
    timeval tv{1, 0};
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Large enough for a full 65536-byte datagram.
    static char buf[70000];
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    if (n > 0) (void)!::write(pipeFds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Reads until EOF, which comes once the child exits, because the parent has already closed its
  // own write end.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<child failed>", child};
  // Strips the 4-byte length so the cases compare JSON only; an empty reply stays empty.
  return {reply.size() > 4 ? reply.substr(4) : reply, child};
}

// Queries come from uid 65534 with primary group `gid`. They are refused with no admin group and
// for a non-member, and allowed when the process's primary group or the group database makes the
// sender a member. Inserts go through in every case.
TEST_F(ServerTest, OnlyRootOwnUserAndAdminGroupMayQueryButAllMayInsert) {
  struct Case {
    std::string adminGroup;
    gid_t gid;
    bool allowed;
    std::string why;
  } cases[] = {
      {"", 65534, false, "no admin group"},
      {"root", 65534, false, "not a member"},
      {"daemon", 1, true, "primary group of the sending process"},
      {"nogroup", 1, true, "group of nobody in the group database"},
  };
  const std::map<uint8_t, std::string> refused = {
      {kQuery, R"({"status":1,"msg":"查询日志失败：permission denied","data":null,"total":0})"},
      {kGetRotate, R"({"status":1,"msg":"查询转储配置失败：permission denied"})"},
      {kSetRotate, R"({"status":1,"msg":"查询转储配置失败：permission denied"})"},
  };
  const std::map<uint8_t, std::string> names = {
      {kQuery, "query"}, {kGetRotate, "get rotate"}, {kSetRotate, "set rotate"}};
  // Gives each request its own client path, so no two children bind the same socket file.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    startServing(800, tc.adminGroup);
    for (const auto& [type, refusal] : refused) {
      SCOPED_TRACE(names.at(type));
      std::string path = dir / ("nobody" + std::to_string(++n) + ".sock");
      auto [reply, pid] = requestAsNobody(socketPath(), path, tc.gid, RequestFrame(type, "{}"));
      if (tc.allowed) {
        EXPECT_NE(reply, "");
        EXPECT_EQ(reply.find("permission denied"), std::string::npos) << reply;
      } else {
        EXPECT_EQ(reply, refusal);
        // The refusal line carries the sender's uid and pid, and the pid must match the forked
        // child.
        EXPECT_NE(log().find("refuse " + names.at(type) + " request from [" + path +
                             "] uid 65534 pid " + std::to_string(pid) + ": permission denied"),
                  std::string::npos)
            << log();
      }
    }
    auto [reply, pid] = requestAsNobody(socketPath(), dir / "nobody-insert.sock", tc.gid,
                                        RequestFrame(kInsert, R"({"subject":"nobody"})"));
    EXPECT_EQ(reply, "");
    ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1; }, 2s));
    EXPECT_EQ(drain()[0]->Subject, "nobody");
    // Stops between cases so that the next startServing binds again with the next admin group.
    ASSERT_TRUE(stopServer());
  }
}

// With one permit, requests are handled one at a time, so the 200 subjects must be queued in send
// order.
TEST_F(ServerTest, OnePermitHandlesRequestsInArrivalOrder) {
  startServing(1);
  auto c = client();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(c.SendTo(socketPath(),
                       RequestFrame(kInsert, "{\"subject\":\"" + std::to_string(i) + "\"}")),
              0);
  }
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 200; }, 5s));
  auto entries = drain();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(entries[i]->Subject, std::to_string(i));
}

TEST_F(ServerTest, OnePermitWaitsForTheRunningRequest) {
  // Capacity 1: the first insert fills the queue and the second must wait for room.
  startServing(1, "", 1);
  auto c = client();
  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kInsert, R"({"subject":"first"})")), 0);
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1; }, 2s));
  // The queue is full: this insert holds the only permit while it waits for room.
  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kInsert, R"({"subject":"second"})")), 0);
  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kGetRotate, "")), 0);
  EXPECT_FALSE(c.Receive(300ms).has_value()) << "the request waits for the permit";

  // Draining makes room, the waiting insert moves in and gives back its permit, and only then is
  // the get-rotate request read and answered.
  EXPECT_EQ(drain()[0]->Subject, "first");
  EXPECT_TRUE(c.ReceiveReply(3s).has_value());
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(drain()[0]->Subject, "second");
}

// Inserts that find the queue full wait in its line without a thread each, but keep their
// permits: with every permit out the read loop stops reading, and each entry that is queued
// or dropped gives one back.
TEST_F(ServerTest, InsertsWaitingForRoomKeepTheirPermitsButNoThread) {
  constexpr int kPermits = 16;
  // Insert 0 fills the one-slot queue, so each of the next 16 inserts waits. Waiting() reaching 16
  // shows that every permit is out.
  startServing(kPermits, "", 1);
  auto c = client();
  auto insert = [&](int i) {
    return c.SendTo(socketPath(),
                    RequestFrame(kInsert, "{\"subject\":\"" + std::to_string(i) + "\"}"));
  };
  ASSERT_EQ(insert(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1; }, 2s));
  for (int i = 1; i <= kPermits; ++i) ASSERT_EQ(insert(i), 0);
  ASSERT_TRUE(WaitUntil([&] { return queue->Waiting() == kPermits; }, 5s));
  // A few threads at most (more than the processors only when the pool's watchdog stepped in
  // on a busy machine); a thread per waiting insert would be kPermits.
  EXPECT_LE(server->RequestThreads(), static_cast<size_t>(kPermits / 2))
      << "a waiting insert holds no thread";

  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kGetRotate, "")), 0);
  EXPECT_FALSE(c.Receive(300ms).has_value()) << "every permit is out: nothing is read";

  std::vector<model::EntryPtr> out;
  queue->TryPopSome(out, 1);  // the oldest waiter moves in and its permit comes back
  EXPECT_TRUE(c.ReceiveReply(3s).has_value());
  // Fifteen inserts are still waiting at this point, and each drop logs one line, hence kPermits -
  // 1 below.
  queue->Close();  // the others are dropped, and their permits come back too
  ASSERT_EQ(c.SendTo(socketPath(), RequestFrame(kGetRotate, "")), 0);
  EXPECT_TRUE(c.ReceiveReply(3s).has_value());
  queue->TryPopSome(out, 10);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Subject, "0");  // which waiting insert moved in depends on task timing
  EXPECT_EQ(countInLog("cache queue is closed, drop entry: "), static_cast<size_t>(kPermits - 1));
}

// Datagrams that gathered in the receive queue while every permit was out are read together
// once the permits come back; each is still handled on its own.
TEST_F(ServerTest, DatagramsHeldBackByThePermitsAreEachHandledWhenTheyComeBack) {
  constexpr int kPermits = 16;
  startServing(kPermits, "", 1);
  auto c = client();
  for (int i = 0; i <= kPermits; ++i) {
    ASSERT_EQ(c.SendTo(socketPath(),
                       RequestFrame(kInsert, "{\"subject\":\"held" + std::to_string(i) + "\"}")),
              0);
  }
  // 17 inserts: one fills the queue and 16 wait with every permit.
  ASSERT_TRUE(WaitUntil([&] { return queue->Waiting() == kPermits; }, 5s));

  const std::vector<std::string> burst = {
      std::string(4, '\x01'),                                  // too short
      RequestFrame(kInsert, "{\"subject\":\"burst-a\"}"),
      std::string(20000, '\x01'),                              // too long
      RequestFrame(9, "{}"),                                   // unknown type
      RequestFrame(kGetRotate, ""),
      RequestFrame(kInsert, "{\"subject\":\"burst-b\"}"),
  };
  for (const auto& d : burst) ASSERT_EQ(c.SendTo(socketPath(), d), 0);
  EXPECT_FALSE(c.Receive(300ms).has_value()) << "every permit is out: nothing is read";

  queue->Close();  // the waiting inserts are dropped: every permit comes back at once
  std::multiset<std::string> replies;
  // Three replies are expected, for the too-short, the too-long and the get-rotate datagrams. They
  // are gathered in a multiset because the datagrams are handled in parallel and may be answered
  // in any order.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Receive(3s);
    ASSERT_TRUE(r.has_value()) << "reply " << i;
    replies.insert(r->substr(4));
  }
  EXPECT_EQ(replies.count("{\"status\":4,\"msg\":\"\"}"), 1u);
  EXPECT_EQ(replies.count("{\"status\":3,\"msg\":\"\"}"), 1u);
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                          [](const std::string& r) { return r.rfind("{\"status\":1,", 0) == 0; }),
            1) << "the get rotate reply";
  EXPECT_FALSE(c.Receive(200ms).has_value()) << "nothing for the inserts or the unknown type";
  // The queue is closed now, so the burst's inserts reach it and are dropped by name.
  for (const char* subject : {"burst-a", "burst-b"}) {
    model::Entry e;
    e.Subject = subject;
    // Builds the expected drop line from an entry with the same subject using the server's own
    // formatter.
    const std::string line = "cache queue is closed, drop entry: " + model::FormatV(e);
    // The stamp differs; the line up to the subject does not.
    EXPECT_TRUE(waitLog(line.substr(0, line.find(subject) + std::strlen(subject)))) << subject;
  }
}

// Stop returns only once every waiting insert has been queued or dropped.
TEST_F(ServerTest, StopWaitsForInsertsWaitingForRoom) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "dropped by Close" : "queued by the consumer");
    // Capacity 1 and three inserts leave one queued and two waiting, which Stop must wait for.
    startServing(4, "", 1);
    auto c = client();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(c.SendTo(socketPath(),
                         RequestFrame(kInsert, "{\"subject\":\"" + std::to_string(i) + "\"}")),
                0);
    }
    ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 1 && queue->Waiting() == 2; }, 5s));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      EXPECT_TRUE(server->Stop());
      stopped = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stopped.load()) << "two inserts still wait";
    std::vector<model::EntryPtr> out;
    if (byClose) {
      queue->Close();
    } else {
      // Pops until all three inserts have been taken, giving up if none arrives within two
      // seconds.
      while (out.size() < 3 && WaitUntil([&] { return queue->Size() > 0; }, 2s))
        queue->TryPopSome(out, 10);
    }
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }, 5s));
    stopper.join();
    // Stop was called on the stopper thread, so only the join and reset are left. After them
    // TearDown's stopServer finds no server.
    runner.join();
    server.reset();
    queue->TryPopSome(out, 10);
    // With Close only the first, already queued insert remains; popping collects all three.
    EXPECT_EQ(out.size(), byClose ? 1u : 3u);
  }
}

TEST_F(ServerTest, StopDispatchesEveryDatagramAcceptedBeforeIt) {
  startServing(1);
  DatagramClient byPath(dir / "bypath.sock");
  DatagramClient connected(dir / "connected.sock");
  ASSERT_EQ(connected.Connect(socketPath()), 0);
  std::atomic<int> accepted{0};
  std::atomic<int> lastErrors[2] = {0, 0};
  // Each sender sends until the socket refuses, counting every datagram the kernel accepted, so
  // the queue must end up holding exactly that many.
  auto sendUntilRefused = [&](int who) {
    for (int i = 0;; ++i) {
      std::string frame = RequestFrame(kInsert, "{\"subject\":\"" + std::to_string(i) + "\"}");
      int err = who == 0 ? byPath.SendTo(socketPath(), frame) : connected.Send(frame);
      if (err != 0) {
        lastErrors[who] = err;
        return;
      }
      ++accepted;
    }
  };
  std::thread a(sendUntilRefused, 0), b(sendUntilRefused, 1);
  ASSERT_TRUE(WaitUntil([&] { return accepted >= 500; }, 5s));
  EXPECT_TRUE(stopServer());
  a.join();
  b.join();

  EXPECT_EQ(queue->Size(), static_cast<size_t>(accepted.load())) << "nothing accepted is lost";
  // A sender already blocked on the full receive queue learns of the stop as EPIPE.
  EXPECT_TRUE(lastErrors[0] == ENOENT || lastErrors[0] == EPIPE) << lastErrors[0];
  // The connected sender sees the stop as a broken or refused connection.
  EXPECT_TRUE(lastErrors[1] == EPIPE || lastErrors[1] == ECONNREFUSED) << lastErrors[1];
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
  // The socket file is gone, so sending by path now fails with ENOENT.
  EXPECT_EQ(byPath.SendTo(socketPath(), RequestFrame(kInsert, "{}")), ENOENT);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(runResult);
  EXPECT_NE(log().find("unixgram socket server stop, remove " + socketPath()), std::string::npos);
  EXPECT_NE(log().find("socket closed, ready to exit"), std::string::npos);
}

// An unknown network fails while resolving the address, and a path in a missing directory fails in
// bind. Run returns a failure status either way, and Stop afterwards still succeeds.
TEST_F(ServerTest, RunFailsWhenTheSocketCannotBeSetUp) {
  struct Case {
    std::string network;
    std::string path;
    std::string line;
  } cases[] = {
      {"tcp", socketPath(), "resolve unix addr [" + socketPath() + "] err: unknown network tcp"},
      {kNetwork, dir / "missing/server.sock",
       "listen unixgram [" + (dir / "missing/server.sock") +
           "] err: bind: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    cache::CacheQueue q(10);
    config::ServerSettings s;
    s.Address = tc.path;
    UnixGramSocketServer srv(s, q, tc.network);
    EXPECT_FALSE(srv.Run());
    EXPECT_NE(log().find(tc.line), std::string::npos) << log();
    EXPECT_TRUE(srv.Stop());
  }
}

TEST_F(ServerTest, StopBeforeRunLeavesNothingBound) {
  cache::CacheQueue q(10);
  config::ServerSettings s;
  s.Address = socketPath();
  UnixGramSocketServer srv(s, q);
  EXPECT_TRUE(srv.Stop());
  // After Stop, Run returns success without binding, so no socket file appears.
  EXPECT_TRUE(srv.Run());
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace server::socket
