#pragma once
// Errors as values. A failing call returns Result<T> holding an Error with a message;
// each layer that adds context wraps the cause with a short prefix (see Wrap).

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// What a caller may need to branch on; most failures are just kError with text.
enum class ErrorKind {
  kError,    // Any failure; the message says what.
  kTimeout,  // A wait ran out.
  kClosed,   // The resource was closed or stopped.
};

struct Error {
  std::string msg;
  ErrorKind kind = ErrorKind::kError;

  Error() = default;
  explicit Error(std::string m, ErrorKind k = ErrorKind::kError) : msg(std::move(m)), kind(k) {}
};

// prefix + cause.msg, keeping the cause's kind. Prefixes end in "err: " by convention.
Error Wrap(std::string_view prefix, const Error& cause);
// what + ": " + strerror(errnum).
Error ErrnoError(std::string_view what, int errnum);

// Holds either a T or an Error. Check with `if (r)` / r.ok() before value().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace util
