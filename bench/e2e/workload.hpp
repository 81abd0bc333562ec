#pragma once
// The entries the end-to-end benchmark sends, and the two kinds of sender: through libqoraudit,
// and bare (socket, send a ready frame, close) for the transport ceiling. Senders run on K
// threads; entry i goes from thread i % K. Everything here is read-only once built.

#include <qoraudit.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// A fixed pool of realistic entries: short and long texts, some with quotes, newlines,
// control bytes and UTF-8, all numbers within the stored columns' ranges. Same seed, same pool.
std::vector<qor_audit_entry> MakePool(size_t size, uint32_t seed);

// What a sending run did: when it started and ended, and the calls that failed.
struct SendResult {
  Clock::time_point Start, End;
  int64_t Failed = 0;
  int FirstError = 0;  // the result of the first failed call, 0 when none failed
};

// Sends `count` entries with qor_audit_write, pool[i % pool.size()] for entry i.
SendResult SendEntries(const std::vector<qor_audit_entry>& pool, int64_t count, int threads);

// Sends the same `count` frames bare: per frame a socket, one sendto to the daemon's path with
// the library's 110-byte address, and a close.
SendResult SendFrames(const std::vector<std::string>& frames, int64_t count, int threads);

}  // namespace e2e
