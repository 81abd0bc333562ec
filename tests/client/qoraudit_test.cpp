// libqoraudit against a capture socket bound at the fixed daemon path. The process moves into
// its own mount namespace with a fresh tmpfs on /tmp first, so a real daemon may run beside it.
#include <qoraudit.h>

#include <cjson/cJSON.h>
#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi.h"
#include "capture.hpp"

namespace {

// What an all-empty, all-zero record prints as.
const std::string kBlankJson =
    R"({"subject":"","subject_attr":"","object":"","object_attr":"","detail":"",)"
    R"("result":0,"level":0,"type":0,"product":0,"mtype":0,"stype":0,"reservation":""})";

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// Copies `text` into a text field of width `N`; `text` may fill the field with no terminator.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  ASSERT_LE(text.size(), N);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

class ClientWrite : public testing::Test {
 protected:
  void SetUp() override {
    if (!clienttest::PrivateTmp().empty())
      GTEST_SKIP() << "no private /tmp: " << clienttest::PrivateTmp();
    receiver.emplace();
    ASSERT_GE(receiver->Fd(), 0) << std::strerror(errno);
  }

  std::optional<std::string> take() { return receiver->Take(); }

  // Writes `e` expecting success and returns the JSON text of the datagram that arrived,
  // after checking its header.
  std::string sendAndTakeJson(const qor_audit_entry& e) {
    EXPECT_EQ(qor_audit_write(nullptr, &e), 0);
    std::optional<std::string> d = take();
    if (!d) {
      ADD_FAILURE() << "nothing arrived";
      return "";
    }
    EXPECT_GE(d->size(), 5u);
    EXPECT_EQ((*d)[0], 1) << "insert type byte";
    uint32_t len = uint32_t(uint8_t((*d)[1])) << 24 | uint32_t(uint8_t((*d)[2])) << 16 |
                   uint32_t(uint8_t((*d)[3])) << 8 | uint32_t(uint8_t((*d)[4]));
    EXPECT_EQ(len, d->size() - 5) << "length field";
    return d->substr(5);
  }

  std::optional<clienttest::CaptureSocket> receiver;
  qor_audit_entry entry{};
};

TEST_F(ClientWrite, BlankRecordSendsTwelveKeysInOrder) {
  EXPECT_EQ(sendAndTakeJson(entry), kBlankJson);
  EXPECT_FALSE(take()) << "one call, one datagram";
}

TEST_F(ClientWrite, FrameOfA300ByteText) {
  setText(entry.detail, std::string(300 - kBlankJson.size(), 'x'));
  ASSERT_EQ(qor_audit_write(nullptr, &entry), 0);
  std::optional<std::string> d = take();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 305u);
  EXPECT_EQ(d->substr(0, 5), std::string("\x01\x00\x00\x01\x2c", 5));
}

// Every text field filled to its width with no terminator is sent whole, and nothing of the
// following field (or of the time field) leaks into it.
TEST_F(ClientWrite, FullWidthTextFieldsAreTakenWhole) {
  const std::string subject(64, 's'), subjectAttr(64, 'a'), object(2048, 'o'),
      objectAttr(64, 'b'), detail(2048, 'd'), reservation(2048, 'r');
  setText(entry.subject, subject);
  setText(entry.subject_attr, subjectAttr);
  setText(entry.object, object);
  setText(entry.object_attr, objectAttr);
  setText(entry.detail, detail);
  std::memset(entry.time, 't', sizeof entry.time);
  setText(entry.reservation, reservation);
  entry.result = 0x41414141;  // 'AAAA' right behind detail

  cJSON* got = cJSON_Parse(sendAndTakeJson(entry).c_str());
  ASSERT_NE(got, nullptr);
  const struct {
    const char* key;
    const std::string& want;
  } cases[] = {{"subject", subject}, {"subject_attr", subjectAttr}, {"object", object},
               {"object_attr", objectAttr}, {"detail", detail}, {"reservation", reservation}};
  for (const auto& c : cases) {
    const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(got, c.key));
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(std::string(v), c.want) << c.key;
  }
  cJSON_Delete(got);
}

// A field cut short by a zero byte ends there, whatever follows inside the field.
TEST_F(ClientWrite, TextEndsAtFirstZeroByte) {
  setText(entry.subject, std::string("root\0hidden", 11));
  std::string json = sendAndTakeJson(entry);
  EXPECT_NE(json.find(R"("subject":"root",)"), std::string::npos) << json;
  EXPECT_EQ(json.find("hidden"), std::string::npos) << json;
}

TEST_F(ClientWrite, EscapesAsJsonRequiresAndCopiesOtherBytes) {
  const std::string detail = "q\"b\\s/ n\nt\tr\rb\bf\f c\x01\x1f\x7f <&> 中文 \xff\xfe";
  setText(entry.detail, detail);
  std::string json = sendAndTakeJson(entry);
  const std::string want =
      R"("detail":"q\"b\\s/ n\nt\tr\rb\bf\f c\u0001\u001f)"
      "\x7f <&> 中文 \xff\xfe\",";
  EXPECT_NE(json.find(want), std::string::npos) << json;

  // and it reads back as the same bytes
  cJSON* got = cJSON_Parse(json.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(got, "detail"))), detail);
  cJSON_Delete(got);
}

TEST_F(ClientWrite, NumbersAreSignedDecimalIntegersUnchecked) {
  entry.result = -1;
  entry.level = INT32_MIN;
  entry.type = INT32_MAX;
  entry.product = 0;
  entry.mtype = -7;
  entry.stype = 123456;
  std::string json = sendAndTakeJson(entry);
  EXPECT_NE(json.find(R"("result":-1,"level":-2147483648,"type":2147483647,"product":0,)"
                      R"("mtype":-7,"stype":123456,)"),
            std::string::npos)
      << json;
}

TEST_F(ClientWrite, TimeFieldHasNoEffect) {
  setText(entry.subject, "bob");
  entry.level = 3;
  std::string plain = sendAndTakeJson(entry);
  std::memset(entry.time, 0xff, sizeof entry.time);  // no terminator either
  EXPECT_EQ(sendAndTakeJson(entry), plain);
  setText(entry.time, "2026-12-15 05:00:00");
  EXPECT_EQ(sendAndTakeJson(entry), plain);
}

TEST_F(ClientWrite, WorksFromC) {
  ASSERT_EQ(WriteEntryFromC(), 0);
  std::optional<std::string> d = take();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->substr(5),
            R"({"subject":"alice","subject_attr":"","object":"/etc/passwd","object_attr":"",)"
            R"("detail":"edited","result":1,"level":4,"type":2,"product":9,"mtype":0,"stype":0,)"
            R"("reservation":""})");
}

// Fills object, detail and reservation so that the record prints as exactly `size` bytes:
// control bytes (six bytes each once escaped) first, plain letters for the rest.
void fillToJsonSize(qor_audit_entry& e, size_t size) {
  size_t need = size - kBlankJson.size();
  for (char* field : {e.object, e.detail}) {
    size_t ctl = std::min<size_t>(2047, need / 6);
    std::memset(field, '\x01', ctl);
    need -= ctl * 6;
  }
  ASSERT_LE(need, sizeof e.reservation);
  std::memset(e.reservation, 'r', need);
}

TEST_F(ClientWrite, LongestTextIsSentAndLongerIsRefused) {
  const struct {
    size_t jsonSize;
    int32_t want;
  } cases[] = {{16378, 0}, {16379, 0}, {16380, EMSGSIZE}, {16400, EMSGSIZE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonSize);
    entry = {};
    fillToJsonSize(entry, c.jsonSize);
    EXPECT_EQ(qor_audit_write(nullptr, &entry), c.want);
    std::optional<std::string> d = take();
    if (c.want == 0) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->size(), c.jsonSize + 5);
    } else {
      EXPECT_FALSE(d) << "nothing is sent";
    }
  }
}

TEST_F(ClientWrite, NoReceiverGivesTheSendErrorAndNoDescriptorLeaks) {
  setText(entry.subject, "carol");
  int before = openFdCount();

  // socket file present, nobody reading it
  receiver->Close();
  EXPECT_EQ(qor_audit_write(nullptr, &entry), ECONNREFUSED);
  EXPECT_EQ(openFdCount(), before - 1);

  // no socket file at all
  ASSERT_EQ(::unlink(QOR_AUDIT_SOCKET_PATH), 0);
  EXPECT_EQ(qor_audit_write(reinterpret_cast<void*>(0x1), &entry), ENOENT);
  EXPECT_EQ(openFdCount(), before - 1);
}

TEST_F(ClientWrite, RefusedCallsLeaveNoDescriptor) {
  int before = openFdCount();
  EXPECT_EQ(qor_audit_write(nullptr, nullptr), EINVAL);
  std::memset(&entry, '\x02', sizeof entry);  // every text full width, all of it escaped
  EXPECT_EQ(qor_audit_write(nullptr, &entry), EMSGSIZE);
  EXPECT_EQ(openFdCount(), before);
  EXPECT_FALSE(take());
}

// cJSON's allocator, failing the allocation numbered `failAt` (counted from 0).
std::atomic<int> allocations{0};
int failAt = -1;
void* failingMalloc(size_t n) { return allocations++ == failAt ? nullptr : std::malloc(n); }

// Running out of memory at any allocation of a call is reported as ENOMEM, sends nothing and
// frees what was taken (the sanitizer build checks the latter).
TEST_F(ClientWrite, OutOfMemoryAtAnyAllocationIsEnomem) {
  setText(entry.subject, "dave");
  setText(entry.detail, std::string(1500, 'x'));
  int before = openFdCount();
  cJSON_Hooks hooks{failingMalloc, std::free};
  cJSON_InitHooks(&hooks);
  int32_t got = -1;
  for (failAt = 0; failAt < 1000 && got != 0; ++failAt) {
    allocations = 0;
    got = qor_audit_write(nullptr, &entry);
    if (got == 0) break;
    EXPECT_EQ(got, ENOMEM) << "allocation " << failAt;
    EXPECT_FALSE(take()) << "allocation " << failAt;
  }
  cJSON_InitHooks(nullptr);
  EXPECT_EQ(got, 0) << "a call with enough memory succeeds";
  EXPECT_GT(failAt, 12) << "each member allocates";
  EXPECT_EQ(openFdCount(), before);
}

TEST_F(ClientWrite, NoSocketGives131088) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  int32_t got = qor_audit_write(nullptr, &entry);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(got, QOR_AUDIT_ENOSOCKET);
  EXPECT_EQ(QOR_AUDIT_ENOSOCKET, 131088);
  EXPECT_FALSE(take());
}

// Calls share nothing: concurrent writers each get their own datagram through intact.
TEST_F(ClientWrite, ConcurrentWritersDoNotMix) {
  constexpr int kThreads = 8, kPerThread = 250;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &failures] {
      qor_audit_entry e{};
      for (int i = 0; i < kPerThread; ++i) {
        std::snprintf(e.subject, sizeof e.subject, "thread-%d", t);
        std::memset(e.detail, 'a' + t, 100 + i);
        e.product = t;
        e.mtype = i;
        if (qor_audit_write(nullptr, &e) != 0) ++failures;
      }
    });
  }
  std::set<std::pair<int, int>> seen;
  while (seen.size() < kThreads * kPerThread) {
    std::optional<std::string> d = receiver->Take(true);
    cJSON* got = d && d->size() > 5 ? cJSON_ParseWithLength(d->data() + 5, d->size() - 5) : nullptr;
    if (got == nullptr) {
      ADD_FAILURE() << "bad datagram";
      break;
    }
    int t = cJSON_GetObjectItem(got, "product")->valueint;
    int i = cJSON_GetObjectItem(got, "mtype")->valueint;
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(got, "subject"))),
              "thread-" + std::to_string(t));
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(got, "detail"))),
              std::string(100 + i, char('a' + t)));
    EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << t << "/" << i;
    cJSON_Delete(got);
  }
  receiver->Close();  // releases any writer still blocked after a failure above
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
}

TEST(ClientStubs, FixedResultsInAnyOrder) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(qor_audit_close(), 0);
    EXPECT_EQ(qor_audit_open(), 0);
    EXPECT_EQ(qor_audit_open(), 0);
    EXPECT_EQ(qor_audit_sys_set(), 1);
    EXPECT_EQ(qor_audit_sys_get_all(), 1);
    EXPECT_EQ(qor_audit_sys_get(), 1);
    EXPECT_EQ(qor_audit_get_warn_info(), 1);
    EXPECT_EQ(qor_audit_close(), 0);
  }
}

TEST(ClientLibrary, ExportsExactlyTheSevenFunctions) {
  FILE* p = popen("nm -D --defined-only " QOR_LIBQORAUDIT, "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], kind[8], name[400];
    ASSERT_EQ(std::sscanf(line, "%63s %7s %399s", addr, kind, name), 3) << line;
    EXPECT_STREQ(kind, "T") << name;
    names.insert(name);
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"qor_audit_write", "qor_audit_open", "qor_audit_close",
                                          "qor_audit_sys_set", "qor_audit_sys_get_all",
                                          "qor_audit_sys_get", "qor_audit_get_warn_info"}));
}

}  // namespace
