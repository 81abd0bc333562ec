#pragma once
// The wire forms of the datagram protocol. A request is one datagram: a type byte, the payload
// length as 4 bytes big-endian (written by clients, never read by the daemon) and the JSON
// payload. A reply is the JSON length as 4 bytes big-endian followed by the JSON, sent in
// datagrams of at most kMaxReplyDatagram bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::socket {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMinRequestSize = kHeaderSize;
inline constexpr size_t kMaxRequestSize = 16384;
// One byte more than the largest request, so that any longer datagram shows as too long.
inline constexpr size_t kReadBufferSize = kMaxRequestSize + 1;
inline constexpr size_t kMaxReplyDatagram = 65536;

enum MessageType : uint8_t {
  kInsert = 1,
  kQuery = 2,
  kGetRotate = 3,
  kSetRotate = 4,
};

// Type byte, big-endian payload length, payload.
std::string RequestFrame(uint8_t type, std::string_view payload);
// Big-endian JSON length, then the JSON.
std::string ReplyFrame(std::string_view json);

}  // namespace server::socket
