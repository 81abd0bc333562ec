/*
 * Builds a seeded pool of audit entries and drives two kinds of timed, multi-threaded send over
 * it: through qor_audit_write, or bare prepared frames to the socket path. Both senders hand a
 * per-index callback to runSenders. runSenders splits the indices over threads, counts failures,
 * keeps the first error code and stamps start and end times around the whole run.
 */
#include "workload.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace e2e {
namespace {

// Words for texts; some need JSON escapes or are multi-byte UTF-8.
const char* const kWords[] = {
    "login",   "logout", "opened",  "changed", "deleted", "policy", "rule",   "granted",
    "denied",  "sudo",   "ssh",     "cron",    "backup",  "config", "审计",   "用户",
    "登录失败", "权限",   "\"quoted\"", "a\\b",  "tab\there", "line\nbreak", "ctl\x01\x1f", "<&>",
};

// Zeroing first means any bytes past the text read as NUL; text longer than N is cut at N bytes.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Words joined by spaces until `size` bytes, cut on a word boundary.
std::string sentence(std::mt19937& rng, size_t size) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  for (;;) {
    std::string w = kWords[pick(rng)];
    // Stops at the first word that would not fit rather than trying shorter ones. With size 0, or
    // a size below every word, the result is empty, and the text never exceeds size bytes.
    if (s.size() + w.size() + 1 > size) return s;
    if (!s.empty()) s += ' ';
    s += w;
  }
}

// One send of every `count` entries, split over `threads` threads running `sendOne(i)`.
template <class F>
SendResult runSenders(int64_t count, int threads, F sendOne) {
  SendResult r;
  std::atomic<int64_t> failed{0};
  std::atomic<int> firstError{0};
  std::vector<std::thread> workers;
  r.Start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Strided split: with count 10 and 4 threads, thread 1 sends entries 1, 5 and 9.
      for (int64_t i = t; i < count; i += threads) {
        if (int rc = sendOne(i); rc != 0) {
          ++failed;
          int none = 0;
          // Succeeds only while firstError is still 0, so later failures never overwrite the first
          // code.
          firstError.compare_exchange_strong(none, rc);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  r.End = Clock::now();
  r.Failed = failed;
  r.FirstError = firstError;
  return r;
}

}  // namespace

std::vector<qor_audit_entry> MakePool(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<qor_audit_entry> pool(size);
  for (size_t i = 0; i < size; ++i) {
    qor_audit_entry& e = pool[i];
    e = {};
    put(e.subject, between(0, 9) ? "user" + std::to_string(between(1000, 9999)) : "张三");
    put(e.subject_attr, "uid=" + std::to_string(between(0, 65535)));
    put(e.object, "/var/lib/app/" + std::to_string(between(1, 500)) + "/" +
                      sentence(rng, between(0, 9) ? 40 : 400));
    put(e.object_attr, between(0, 1) ? "file" : "directory");
    // Most details are short, some long, a few near the column's width.
    int roll = between(0, 99);
    // Of 100 rolls, 60 give 20 to 100 bytes, 35 give 100 to 600, and 5 give 600 to 1800.
    size_t detail = roll < 60 ? between(20, 100) : roll < 95 ? between(100, 600) : between(600, 1800);
    put(e.detail, sentence(rng, detail));
    e.result = between(0, 1);
    std::snprintf(e.time, sizeof e.time, "2026-12-15 05:00:%02d", between(0, 59));
    e.level = between(0, 7);
    e.type = between(1, 3);
    e.product = between(0, 100);
    e.mtype = between(0, 1000);
    e.stype = between(0, 1000);
    if (between(0, 3) == 0) put(e.reservation, sentence(rng, between(10, 200)));
  }
  return pool;
}

SendResult SendEntries(const std::vector<qor_audit_entry>& pool, int64_t count, int threads) {
  return runSenders(count, threads, [&](int64_t i) {
    // The index wraps over the pool: with 1024 entries, entry 1500 sends pool[476].
    return qor_audit_write(nullptr, &pool[static_cast<size_t>(i) % pool.size()]);
  });
}

SendResult SendFrames(const std::vector<std::string>& frames, int64_t count, int threads) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, QOR_AUDIT_SOCKET_PATH);
  return runSenders(count, threads, [&](int64_t i) {
    const std::string& f = frames[static_cast<size_t>(i) % frames.size()];
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return QOR_AUDIT_ENOSOCKET;
    // errno is read before close, so close cannot overwrite the sendto failure code.
    int rc = sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0
                 ? errno
                 : 0;
    close(fd);
    return rc;
  });
}

}  // namespace e2e
