// Queries through the real datagram server against a real back end, on SQLite and, when a
// MariaDB server is at hand, on MySQL: every filter kind, paging, ordering, rejections that
// never reach the database, malformed payloads, and a reply too large for one datagram.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cachequeue.hpp"
#include "config/config.hpp"
#include "model/json.hpp"
#include "server/socket/unixgramserver.hpp"
#include "stor/query/query.hpp"
#include "stor/stor.hpp"
#include "localtime.hpp"
#include "query_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::EndsWith;
using testing::StartsWith;
using qortest::LocalTime;

// One reply: the raw JSON and its decoded form.
struct Reply {
  std::string json;
  model::QueryResponse resp;
};

// Sends `payload` as a query frame from a socket bound in `dir` and joins the reply.
Reply ask(const std::string& server, const std::string& dir, std::string_view payload) {
  // If no reply header ever arrives, this empty Reply is returned with a default response.
  Reply r;
  const std::string self = dir + "/client.sock";
  ::unlink(self.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un a{}, s{};
  a.sun_family = s.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, self.c_str(), sizeof a.sun_path - 1);
  std::strncpy(s.sun_path, server.c_str(), sizeof s.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A 10 s receive timeout turns a silent server into a test failure instead of a hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Frame: one 0x02 byte, the payload length as four big-endian bytes, then the payload; a
  // 300-byte payload gives 02 00 00 01 2C.
  std::string frame(1, '\x02');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(n >> shift));
  frame += payload;
  EXPECT_EQ(::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s),
            static_cast<ssize_t>(frame.size()));
  std::string got;
  std::vector<char> buf(65536);
  // The reply size is unknown until its 4-byte header arrives; SIZE_MAX keeps the loop reading
  // until then.
  size_t want = SIZE_MAX;
  while (got.size() < want) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) {
      ADD_FAILURE() << "no reply: " << std::strerror(errno);
      break;
    }
    got.append(buf.data(), static_cast<size_t>(k));
    // The reply starts with a 4-byte big-endian length and no type byte, so the whole reply is 4 +
    // length bytes; datagrams are appended until that many have arrived.
    if (want == SIZE_MAX && got.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(got.data());
      want = 4 + (size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]);
    }
  }
  ::close(fd);
  ::unlink(self.c_str());
  if (got.size() < 4) return r;
  r.json = got.substr(4);
  // A reply that fails to decode fails the test, but the raw JSON is still returned for later
  // checks.
  EXPECT_TRUE(model::Decode(r.json, r.resp)) << r.json;
  return r;
}

// The ids in reply order, which is what the ordering checks compare.
std::vector<int64_t> ids(const model::QueryResponse& resp) {
  std::vector<int64_t> out;
  for (const auto& e : resp.Data) out.push_back(e.Id);
  return out;
}

// The entries every test starts from; ids are given by the engine in this order (1..7).
std::vector<model::Entry> seedEntries() {
  // Sets only the fields the tests filter on; every other field keeps its default.
  auto e = [](std::string subject, std::string object, std::string detail, int64_t result,
              int64_t level, int64_t type, model::Time t) {
    model::Entry x;
    x.Subject = std::move(subject);
    x.Object = std::move(object);
    x.Detail = std::move(detail);
    x.Result = result;
    x.Level = level;
    x.Type = type;
    x.Time = t;
    return x;
  };
  // Entries 1 and 5 share a second, 2 ends March 1, 3 starts March 2, and 4 and 7 fall on February
  // 29, so ordering, day bounds and leap-day dates are all exercised.
  std::vector<model::Entry> v = {
      e("alice", "/etc/passwd", "edited", 0, 4, 2, LocalTime(2024, 3, 1, 10, 0, 0)),        // 1
      e("bob", "/etc/shadow", "read denied", 1, 3, 1, LocalTime(2024, 3, 1, 23, 59, 59)),   // 2
      e("carol", "100%_do\\it's", "quota", 0, 6, 3, LocalTime(2024, 3, 2, 0, 0, 0)),        // 3
      e("Alice", "report", "alice logged in", 0, 4, 2, LocalTime(2024, 2, 29, 23, 59, 59)),  // 4
      e("dave", "1000 do it", "same second as 1", 0, 7, 3, LocalTime(2024, 3, 1, 10, 0, 0)), // 5
      e("erin", "x", "nothing", 0, 5, 1, LocalTime(2024, 3, 1, 0, 0, 0)),                   // 6
      e("frank", "y", "before", 0, 5, 1, LocalTime(2024, 2, 29, 12, 0, 0)),                 // 7
  };
  // v[4] is entry 5, the only entry with product 3, which the product filter case expects alone.
  v[4].Product = 3;
  return v;
}

// Counts the statements its queries run; installed as the active back end where a test must
// prove that nothing reached the database.
class CountingConn final : public stor::Conn {
 public:
  // Counts every Exec and Query before forwarding, so a statement that fails still counts.
  CountingConn(stor::Conn& inner, std::atomic<int>& count) : inner(inner), count(count) {}
  util::Status Exec(std::string_view sql, std::span<const stor::Param> p) override {
    ++count;
    return inner.Exec(sql, p);
  }
  util::Status Query(std::string_view sql, std::span<const stor::Param> p,
                     const std::function<util::Status(std::span<const stor::Value>)>& f) override {
    ++count;
    return inner.Query(sql, p, f);
  }

 private:
  stor::Conn& inner;
  std::atomic<int>& count;
};

// Each Query leases a connection and runs query::QueryLog over a CountingConn, so every statement
// QueryLog issues for a request is counted; Insert is not used by these tests and returns an
// error.
class CountingDB final : public stor::DB {
 public:
  CountingDB(std::function<util::Result<stor::ConnLease>()> acquire, std::atomic<int>& count)
      : acquire(std::move(acquire)), count(count) {}
  util::Status Insert(std::span<const model::EntryPtr>) override { return util::Error("unused"); }
  util::Status Ping() override { return {}; }
  util::Result<stor::QueryResult> Query(const model::QueryRequest& req) override {
    auto lease = acquire();
    if (!lease) return lease.error();
    // The wrapper lives for this one request; the lease is released when Query returns.
    CountingConn conn(**lease, count);
    return query::QueryLog(conn, req);
  }
  std::string_view DriverName() const override { return "counting"; }
  int64_t MaxBatchSize() const override { return 1; }

 private:
  std::function<util::Result<stor::ConnLease>()> acquire;
  std::atomic<int>& count;
};

// Hands queries to a back end the test keeps owning, so that it can be swapped out and back.
class BorrowedDB final : public stor::DB {
 public:
  // SetActiveForTest takes ownership; wrapping engine.db by reference keeps ownership with the
  // fixture, so a test can swap in another back end and TearDown can clear it before engine.db is
  // destroyed.
  explicit BorrowedDB(stor::DB& inner) : inner(inner) {}
  util::Status Insert(std::span<const model::EntryPtr> b) override { return inner.Insert(b); }
  util::Status Ping() override { return inner.Ping(); }
  util::Result<stor::QueryResult> Query(const model::QueryRequest& req) override {
    return inner.Query(req);
  }
  std::string_view DriverName() const override { return inner.DriverName(); }
  int64_t MaxBatchSize() const override { return inner.MaxBatchSize(); }

 private:
  stor::DB& inner;
};

class QuerySocketTest : public testing::TestWithParam<qortest::Engine> {
 protected:
  // Order: open the engine, reset and seed it, install it as the active back end, and only then
  // start the server, so the first query already sees ids 1..7.
  void SetUp() override {
    char tmpl[] = "/tmp/query_socket_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto db = qortest::OpenEngine(GetParam(), dir);
    // Only the missing-server case skips; any other open error fails the test.
    if (!db.ok() && db.error().msg == qortest::kNoServer) GTEST_SKIP() << "no MariaDB server";
    ASSERT_TRUE(db.ok()) << db.error().msg;
    engine = std::move(*db);
    // Reset restarts ids at 1 even on a MariaDB server whose table survives from earlier tests.
    ASSERT_TRUE(engine.Reset());
    ASSERT_TRUE(engine.Seed(seedEntries()));
    stor::SetActiveForTest(std::make_unique<BorrowedDB>(*engine.db));

    config::ServerSettings settings;
    settings.Address = dir + "/qoraudit.sock";
    settings.GoProcess = 4;
    server = std::make_unique<server::socket::UnixGramSocketServer>(settings, queue);
    // Run blocks, so it gets its own thread; Stop in TearDown ends it, and its result is ignored.
    runner = std::thread([this] { (void)server->Run(); });
    // Waits up to 500 × 10 ms = 5 s for the server to create its socket file.
    for (int i = 0; i < 500 && !fs::exists(settings.Address); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(settings.Address));
  }

  // The server is stopped and joined before the active back end is cleared and the engine closed,
  // so no query in flight can use a destroyed db; BorrowedDB refers to engine.db and must go
  // first.
  void TearDown() override {
    if (server) (void)server->Stop();
    if (runner.joinable()) runner.join();
    server.reset();
    stor::SetActiveForTest(nullptr);
    engine = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every call binds the same client.sock in dir, so queries from one test must run one at a time.
  Reply query(std::string_view payload) { return ask(dir + "/qoraudit.sock", dir, payload); }

  // A request with the given filters (a JSON array) and page.
  Reply query(const std::string& filters, int64_t offset, int64_t limit) {
    // offset is the page number: the tests expect (offset − 1) × limit entries skipped, so offset
    // 2 with limit 3 starts at the fourth entry.
    return query("{\"filters\":" + filters + ",\"limitoffset\":{\"limit\":" +
                 std::to_string(limit) + ",\"offset\":" + std::to_string(offset) + "}}");
  }

  bool mysql() const { return GetParam() == qortest::Engine::kMysql; }

  std::string dir;
  qortest::EngineHandle engine;
  cache::CacheQueue queue{2000};
  std::unique_ptr<server::socket::UnixGramSocketServer> server;
  std::thread runner;
};

TEST_P(QuerySocketTest, FiltersSelectTheirEntriesNewestFirst) {
  struct {
    const char* filters;
    std::vector<int64_t> want;
  } cases[] = {
      // Newest first; 5 and 1 share a second, the higher id comes first.
      {"[]", {3, 2, 5, 1, 6, 4, 7}},
      {"[{\"subject\":\"subject\",\"op\":\"like\",\"object\":\"lic\"}]", {1, 4}},
      {"[{\"subject\":\"ignored\",\"op\":\"complex\",\"object\":\"alice\"}]", {1, 4}},
      {"[{\"subject\":\"\",\"op\":\"complex\",\"object\":\"etc\"}]", {2, 1}},
      {"[{\"subject\":\"level\",\"op\":\"=\",\"object\":\"warning\"}]", {1, 4}},
      {"[{\"subject\":\"level\",\"op\":\">=\",\"object\":\"notice\"}]", {3, 5, 6, 7}},
      {"[{\"subject\":\"type\",\"op\":\"=\",\"object\":\"userlog\"}]", {1, 4}},
      {"[{\"subject\":\"result\",\"op\":\"=\",\"object\":\"failed\"}]", {2}},
      {"[{\"subject\":\"product\",\"op\":\"=\",\"object\":\"3\"}]", {5}},
      {"[{\"subject\":\"id\",\"op\":\"<>\",\"object\":\"3\"},"
       "{\"subject\":\"id\",\"op\":\"<\",\"object\":\"6\"}]",
       {2, 5, 1, 4}},
      // Names missing from the tables drop only their own filter.
      {"[{\"subject\":\"level\",\"op\":\"=\",\"object\":\"Warning\"},"
       "{\"subject\":\"type\",\"op\":\"=\",\"object\":\"2\"},"
       "{\"subject\":\"result\",\"op\":\"=\",\"object\":\"fail\"},"
       "{\"subject\":\"level\",\"op\":\"=\",\"object\":\"4\"}]",
       {3, 2, 5, 1, 6, 4, 7}},
      // One local day, bounded by two time filters.
      {"[{\"subject\":\"time\",\"op\":\">=\",\"object\":\"2024-03-01 00:00:00\"},"
       "{\"subject\":\"time\",\"op\":\"<=\",\"object\":\"2024-03-01 23:59:59\"}]",
       {2, 5, 1, 6}},
      {"[{\"subject\":\"time\",\"op\":\"<\",\"object\":\"2024-03-01 0:00:00.5\"}]", {6, 4, 7}},
      // Search text with pattern and quote characters matches them literally.
      {"[{\"subject\":\"object\",\"op\":\"like\",\"object\":\"0%_do\\\\it's\"}]", {3}},
      {"[{\"subject\":\"\",\"op\":\"complex\",\"object\":\"%\"}]", {3}},
      {"[{\"subject\":\"\",\"op\":\"complex\",\"object\":\"_\"}]", {3}},
      {"[{\"subject\":\"\",\"op\":\"complex\",\"object\":\"'\"}]", {3}},
      {"[{\"subject\":\"\",\"op\":\"complex\",\"object\":\"\\\\\"}]", {3}},
      {"[{\"subject\":\"object\",\"op\":\"like\",\"object\":\"0 do\"}]", {5}},
  };
  for (const auto& c : cases) {
    // Page 1 with 20 per page holds all seven seeded entries, so Total must equal the number of
    // matches.
    auto r = query(c.filters, 1, 20);
    EXPECT_EQ(r.resp.Status, 0) << c.filters << " " << r.resp.Msg;
    EXPECT_EQ(ids(r.resp), c.want) << c.filters;
    EXPECT_EQ(r.resp.Total, static_cast<int64_t>(c.want.size())) << c.filters;
  }
}

TEST_P(QuerySocketTest, BadTimeDropsOnlyItsFilterWithAWarning) {
  testing::internal::CaptureStderr();
  auto r = query(
      "[{\"subject\":\"time\",\"op\":\">=\",\"object\":\"2024/03/01 00:00:00\"},"
      "{\"subject\":\"subject\",\"op\":\"=\",\"object\":\"bob\"}]",
      1, 20);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.resp.Status, 0) << r.resp.Msg;
  EXPECT_EQ(ids(r.resp), std::vector<int64_t>{2});
  // The bad time is logged to standard error while the subject filter still selects entry 2.
  EXPECT_THAT(log, HasSubstr("invalid query time argument: 2024/03/01 00:00:00"));
}

TEST_P(QuerySocketTest, PatternCaseFollowsTheEngine) {
  // MySQL's live table compares bytes; SQLite's LIKE ignores the case of ASCII letters.
  auto r = query("[{\"subject\":\"subject\",\"op\":\"like\",\"object\":\"ALI\"}]", 1, 20);
  EXPECT_EQ(r.resp.Status, 0) << r.resp.Msg;
  // "ALI" matches nothing by bytes on MySQL but both alice and Alice on SQLite; "Ali" then matches
  // only Alice on MySQL.
  EXPECT_EQ(ids(r.resp), mysql() ? std::vector<int64_t>() : std::vector<int64_t>({1, 4}));
  r = query("[{\"subject\":\"subject\",\"op\":\"like\",\"object\":\"Ali\"}]", 1, 20);
  EXPECT_EQ(ids(r.resp), mysql() ? std::vector<int64_t>({4}) : std::vector<int64_t>({1, 4}));
}

TEST_P(QuerySocketTest, Paging) {
  struct {
    int64_t offset, limit;
    std::vector<int64_t> want;
  } cases[] = {
      {1, 3, {3, 2, 5}},
      {2, 3, {1, 6, 4}},
      {3, 3, {7}},
      {4, 3, {}},
      {1, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = query("[]", c.offset, c.limit);
    EXPECT_EQ(r.resp.Status, 0) << r.resp.Msg;
    EXPECT_EQ(ids(r.resp), c.want) << c.offset << "," << c.limit;
    EXPECT_EQ(r.resp.Total, 7);
    if (c.want.empty()) {
      // An empty page is serialized as null, not as an empty array.
      EXPECT_THAT(r.json, HasSubstr("\"data\":null"));
    }
  }

  // A request without a page reads no entries but still counts them.
  auto r = query("{}");
  EXPECT_EQ(r.json, "{\"status\":0,\"msg\":\"\",\"data\":null,\"total\":7}");

  // Page 0 asks for a negative skip, sent as it is: MySQL refuses, SQLite reads from the top.
  r = query("[]", 0, 2);
  if (mysql()) {
    EXPECT_EQ(r.resp.Status, 1);
    EXPECT_THAT(r.resp.Msg, StartsWith("查询日志失败："));
    EXPECT_THAT(r.json, HasSubstr("\"data\":null,\"total\":0"));
  } else {
    EXPECT_EQ(r.resp.Status, 0) << r.resp.Msg;
    EXPECT_EQ(ids(r.resp), (std::vector<int64_t>{3, 2}));
  }

  // order and sort change nothing.
  r = query(
      "{\"filters\":[],\"limitoffset\":{\"limit\":2,\"offset\":1},\"order\":\"id\","
      "\"sort\":\"asc\"}");
  // The order and sort keys are ignored: the result equals page 1 of 2 in the default newest-first
  // order.
  EXPECT_EQ(ids(r.resp), (std::vector<int64_t>{3, 2}));
}

TEST_P(QuerySocketTest, RejectedColumnOrOperatorNeverReachesTheDatabase) {
  std::atomic<int> statements{0};
  stor::SetActiveForTest(std::make_unique<CountingDB>(engine.acquire, statements));
  ASSERT_EQ(query("[]", 1, 1).resp.Status, 0);  // the counting back end works and counts
  // A successful query runs exactly two statements, the count and the page.
  ASSERT_EQ(statements.load(), 2);
  statements = 0;

  // An unknown column, SQL text in the column, SQL text in the operator, and an uppercase operator
  // after an accepted filter; each must fail the whole request.
  const char* cases[] = {
      "[{\"subject\":\"password\",\"op\":\"=\",\"object\":\"x\"}]",
      "[{\"subject\":\"1=1 or subject\",\"op\":\"like\",\"object\":\"x\"}]",
      "[{\"subject\":\"subject\",\"op\":\"= 'x' or 1=1 or subject =\",\"object\":\"x\"}]",
      "[{\"subject\":\"level\",\"op\":\"=\",\"object\":\"error\"},"
      "{\"subject\":\"level\",\"op\":\"LIKE\",\"object\":\"x\"}]",
  };
  for (const char* c : cases) {
    auto r = query(c, 1, 20);
    EXPECT_EQ(r.resp.Status, 1) << c;
    EXPECT_THAT(r.resp.Msg, StartsWith("查询日志失败：query filter ")) << c;
    EXPECT_THAT(r.json, EndsWith(",\"data\":null,\"total\":0}")) << c;
  }
  // None of the rejected requests ran a statement, not even for their accepted first filter.
  EXPECT_EQ(statements.load(), 0);

  // Without a back end the cause is named the same way.
  stor::SetActiveForTest(nullptr);
  EXPECT_EQ(query("[]", 1, 20).json,
            "{\"status\":1,\"msg\":\"查询日志失败：database didn't init\",\"data\":null,\"total\":0}");
}

TEST_P(QuerySocketTest, PayloadsThatDoNotDecode) {
  struct {
    const char* payload;
    const char* msg;  // start of msg; nullptr: a successful query
  } cases[] = {
      {"{\"filters\":[", "查询日志请求格式错误: "},
      {"", "查询日志请求格式错误: "},
      {"{\"limitoffset\":{\"limit\":\"10\"}}", "查询日志请求格式错误: "},
      {"[1,2]", "查询日志请求格式错误: "},
      {"null", nullptr},  // a query without filters or page
      {"{\"filters\":[null,{\"subject\":\"subject\",\"op\":\"=\",\"object\":\"bob\"}],"
       "\"limitoffset\":{\"limit\":5,\"offset\":1}}",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = query(c.payload);
    if (c.msg) {
      // Payloads that do not decode get status 2, unlike query failures, which get status 1.
      EXPECT_EQ(r.resp.Status, 2) << c.payload;
      EXPECT_THAT(r.resp.Msg, StartsWith(c.msg)) << c.payload;
      // The decoder's own error text must follow the fixed prefix.
      EXPECT_GT(r.resp.Msg.size(), std::strlen(c.msg)) << "the decoder's error is missing";
      // A decode failure reply carries neither data nor total, unlike a failed query, which sends
      // data null and total 0.
      EXPECT_THAT(r.json, Not(HasSubstr("data"))) << r.json;
      EXPECT_THAT(r.json, Not(HasSubstr("total"))) << r.json;
    } else {
      EXPECT_EQ(r.resp.Status, 0) << c.payload << " " << r.resp.Msg;
      // Total above 0 shows the request reached the database; "null" decodes as an empty request
      // and a null element in filters does not fail decoding.
      EXPECT_GT(r.resp.Total, 0) << c.payload;
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one run of `qorauditctl query` printed and returned.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// args pass through the shell unquoted, so callers quote arguments containing spaces themselves;
// output goes to files in dir.
ToolRun runTool(const std::string& dir, const std::string& args) {
  const std::string cmd = std::string(QOR_BINARY_DIR) + "/tools/qorauditctl query " + args +
                          " > " + dir + "/out 2> " + dir + "/err";
  ToolRun r;
  const int raw = std::system(cmd.c_str());
  // A tool killed by a signal reports -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(dir + "/out");
  r.err = readFile(dir + "/err");
  return r;
}

// A page whose reply spans several datagrams is read back whole by the command-line tool.
TEST_P(QuerySocketTest, LargeReplyReadWholeByTheTool) {
  // 150 details of 900 bytes are about 135,000 bytes, more than two full 65536-byte datagrams, so
  // the reply must be split and rejoined.
  std::vector<model::Entry> many(150);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].Subject = "bulk";
    many[i].Detail = std::string(900, static_cast<char>('a' + i % 26));
    // All on April 1, 2024, after every seeded entry; seconds repeat every 60 entries.
    many[i].Time = LocalTime(2024, 4, 1, 0, 0, static_cast<int>(i % 60));
  }
  ASSERT_TRUE(engine.Seed(many));

  // A limit of 200 keeps all 150 bulk entries on one page; only these have subject bulk.
  auto run = runTool(dir, "--socket " + dir + "/qoraudit.sock --subject bulk --limit 200 --json");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GT(run.out.size(), 65536u * 2);
  // The tool ends its JSON output with a newline, removed before decoding.
  ASSERT_EQ(run.out.back(), '\n');
  run.out.pop_back();
  model::QueryResponse resp;
  ASSERT_TRUE(model::Decode(run.out, resp));
  EXPECT_EQ(resp.Status, 0);
  EXPECT_EQ(resp.Total, 150);
  ASSERT_EQ(resp.Data.size(), 150u);
  EXPECT_EQ(resp.Data.front().Detail.size(), 900u);
  EXPECT_EQ(resp.Data.back().Subject, "bulk");
}

// The table shows local times and display names, escapes control characters of stored text,
// and the footer counts pages; a failed query goes to standard error with status 1.
TEST_P(QuerySocketTest, ToolTableAndFailures) {
  model::Entry evil;
  evil.Subject = "mallory";
  // An escape sequence and a newline in stored text must be printed as escapes, so stored text
  // cannot drive the terminal or forge a table line.
  evil.Detail = "wiped\x1b[2J\nfake line";
  evil.Time = LocalTime(2024, 5, 1, 9, 30, 0);
  ASSERT_TRUE(engine.Seed({evil}));
  const std::string sock = "--socket " + dir + "/qoraudit.sock ";

  auto run = runTool(dir, sock + "--result failed");
  ASSERT_EQ(run.status, 0) << run.err;
  // Entry 2 is the only one with result 1; level 3 is shown as error.
  EXPECT_THAT(run.out, HasSubstr("2024-03-01 23:59:59  管理员日志  error  失败"));
  EXPECT_THAT(run.out, HasSubstr("page 1 of 1, 1 entries\n"));

  run = runTool(dir, sock + "--subject mallory");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("2024-05-01 09:30:00"));
  EXPECT_THAT(run.out, HasSubstr("wiped\\x1b[2J\\nfake line"));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);

  // From March 1 on: mallory, 3, 2, 5, 1 and 6 are six entries, three pages of 2; page 2 holds 2
  // and 5.
  run = runTool(dir, sock + "--since \"2024-03-01 00:00:00\" --limit 2 --page 2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("page 2 of 3, 6 entries\n"));
  EXPECT_THAT(run.out, HasSubstr("\n2   2024-03-01 23:59:59"));
  EXPECT_THAT(run.out, HasSubstr("\n5   2024-03-01 10:00:00"));

  run = runTool(dir, sock + "--where password = x");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("查询日志失败：query filter column is not allowed"));
  // A refused query prints nothing on standard output.
  EXPECT_EQ(run.out, "");

  // A typo in a name would widen the query to every entry: refused before sending.
  run = runTool(dir, sock + "--level warn");
  // Status 2 marks a usage error, distinct from the status 1 of a query the daemon refused.
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("unknown level name \"warn\""));
}

TEST(QueryTool, GivesUpWhenTheDaemonDoesNotAnswer) {
  char tmpl[] = "/tmp/query_tool_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A socket that reads nothing and answers nothing.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, (dir + "/silent.sock").c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const auto t0 = std::chrono::steady_clock::now();
  // The socket is bound but never read, so the tool must give up after its one-second timeout.
  auto run = runTool(dir, "--socket " + dir + "/silent.sock --timeout 1");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("no reply from the daemon at " + dir + "/silent.sock within 1 s"));
  // The 10 s bound only shows the tool did not wait indefinitely.
  EXPECT_LT(waited, std::chrono::seconds(10));

  ::close(fd);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Engines, QuerySocketTest,
                         testing::Values(qortest::Engine::kSqlite, qortest::Engine::kMysql),
                         [](const auto& info) {
                           // Names the instances Sqlite and Mysql in test names.
                           return info.param == qortest::Engine::kSqlite ? "Sqlite" : "Mysql";
                         });

}  // namespace
