#pragma once
// The one JSON form of every payload and reply.
// Writing: compact, keys in field order, integers in decimal, text with \u003c \u003e \u0026
// \u2028 \u2029 escapes and every invalid UTF-8 byte as \ufffd, times in RFC 3339.
// Reading: exactly one JSON value (surrounding white space allowed, nothing after it, not even
// a zero byte); keys matched case-insensitively with an exact match winning; unknown keys
// ignored; null leaves a field unchanged (a null payload leaves the whole record unchanged);
// integers only without fraction or exponent and within 64 bits; invalid UTF-8 in strings read
// as U+FFFD; any other JSON kind in a field fails with an error that names the field.
// Decode* fill `out` in place, so pass a fresh record unless merging is intended; after a
// failure `out` may hold some of the fields. Error texts are stable and name the field, e.g.
// `json: cannot decode number 1.5 into field "result" of type int64` (nested: "limitoffset.limit").
// A list in the payload replaces the old one; an element that is null is skipped (filters, data).
// An empty list is written as null. Encode fails only for a time it cannot write (a year
// outside 0..9999).
// All functions are pure and safe to call from any thread.

#include <string>
#include <string_view>

#include "model/records.hpp"
#include "util/result.hpp"

namespace model {

util::Result<std::string> Encode(const Entry& v);
util::Result<std::string> Encode(const QueryRequest& v);
util::Result<std::string> Encode(const QueryResponse& v);
util::Result<std::string> Encode(const RotateConf& v);
util::Result<std::string> Encode(const Response& v);

util::Status Decode(std::string_view json, Entry& out);
util::Status Decode(std::string_view json, QueryRequest& out);
util::Status Decode(std::string_view json, QueryResponse& out);
util::Status Decode(std::string_view json, RotateConf& out);
util::Status Decode(std::string_view json, Response& out);

}  // namespace model
