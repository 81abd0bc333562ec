/*
 * Builds request and reply frames byte by byte, writing each length as four big-endian bytes.
 */
#include "server/socket/frame.hpp"

namespace server::socket {
namespace {

// Most significant byte first: 0x00000102 gives 00 00 01 02; each char cast keeps the low eight
// bits.
void appendBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string RequestFrame(uint8_t type, std::string_view payload) {
  std::string out;
  // Reserving header plus payload lets the appends run without reallocating.
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<char>(type));
  appendBigEndian32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string ReplyFrame(std::string_view json) {
  std::string out;
  out.reserve(4 + json.size());
  appendBigEndian32(out, static_cast<uint32_t>(json.size()));
  out.append(json);
  return out;
}

}  // namespace server::socket
