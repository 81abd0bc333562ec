/*
 * Builds wrapped and errno-based Error messages.
 */
#include "util/result.hpp"

#include <cstring>

namespace util {

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  // Reserving the full length lets the two appends allocate at most once.
  msg.reserve(prefix.size() + cause.msg.size());
  msg.append(prefix).append(cause.msg);
  return Error(std::move(msg), cause.kind);
}

Error ErrnoError(std::string_view what, int errnum) {
  std::string msg(what);
  msg.append(": ").append(std::strerror(errnum));
  // The result always has the default kind, kError.
  return Error(std::move(msg));
}

}  // namespace util
