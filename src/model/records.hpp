#pragma once
// The records that travel between the daemon's parts and, as JSON, over the socket.
// Plain values; field order is the JSON key order (see json.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/timeval.hpp"

namespace model {

// One audit record as received, stored and returned.
struct Entry {
  int64_t Id = 0;            // "id"
  std::string Subject;       // "subject"
  std::string SubjectAttr;   // "subject_attr"
  std::string Object;        // "object"
  std::string ObjectAttr;    // "object_attr"
  std::string Detail;        // "detail"
  int64_t Result = 0;        // "result"
  model::Time Time;          // "time"; stamped at intake
  int64_t Level = 0;         // "level"
  int64_t Type = 0;          // "type"
  int64_t Product = 0;       // "product"
  int64_t MType = 0;         // "mtype"
  int64_t SType = 0;         // "stype" (column subtype)
  std::string Reserve;       // "reservation"
};
using EntryPtr = std::unique_ptr<Entry>;

// One condition of a query.
struct Filter {
  std::string Subject;  // "subject"
  std::string Operate;  // "op"
  std::string Ojbect;   // "object"
};

// The page of a query: Offset is a page number counted from 1.
struct Limitoffset {
  int64_t Limit = 0;   // "limit"
  int64_t Offset = 0;  // "offset"
};

// Payload of message type 2.
struct QueryRequest {
  std::vector<Filter> Filters;  // "filters"
  Limitoffset LimitInfo;        // "limitoffset"
  std::string Order;            // "order" (ignored)
  std::string Sort;             // "sort" (ignored)
};

// Reply to a query that could be decoded. Data is written as null when empty.
struct QueryResponse {
  int64_t Status = 0;         // "status"
  std::string Msg;            // "msg"
  std::vector<Entry> Data;    // "data"
  int64_t Total = 0;          // "total"
};

// The rotation settings. LastRotate never appears in JSON.
struct RotateConf {
  int64_t RotateInterval = 0;  // "rotate_interval"
  std::string RotateTime;      // "rotate_time"
  model::Time LastRotate;          // no JSON key
  int64_t MaxBak = 0;          // "max_bak"
  std::string Strategy;        // "strategy"
  int64_t Days = 0;            // "days"
  int64_t MaxCount = 0;        // "maxcount"
  int64_t Volumn = 0;          // "volumn"
};

// Status codes of Response and QueryResponse.
enum StatusCode : int64_t {
  kStatusOK = 0,
  kStatusFailed = 1,
  kStatusBadRequest = 2,
  kStatusTooLong = 3,
  kStatusTooShort = 4,
};

// The generic reply. Data (a RotateConf for get rotation settings) is left out when absent.
struct Response {
  int64_t Status = 0;               // "status"
  std::string Msg;                  // "msg"
  std::optional<RotateConf> Data;   // "data"
};

}  // namespace model
