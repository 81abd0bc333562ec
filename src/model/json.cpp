#include "model/json.hpp"

// SSE2 is part of every x86-64; it lets the parser scan strings and blanks 16 bytes at a time.
// Its reads may run up to 15 bytes past the end of the text, hence the padded copy below.
// This is the only file that includes the parser, so every instantiation sees the same setting.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "model/utf8.hpp"

namespace model {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

// Appends `text` as a JSON string. Besides the escapes JSON needs, < > & and U+2028/U+2029 are
// escaped so that the text is safe inside HTML and script, and each byte that is not part of
// valid UTF-8 becomes \ufffd, so the output is always valid UTF-8.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t start = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8SeqLen(p + i, n - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(text.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(text.data() + start, i - start);
        out.append("\\ufffd");
        ++i;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // the other control bytes, < > &
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    start = i;
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

util::Status appendTime(std::string& out, const Time& t, std::string_view field) {
  auto text = FormatRFC3339(t);
  if (!text) {
    std::string prefix = "json: cannot encode field \"";
    prefix.append(field).append("\": ");
    return util::Wrap(prefix, text.error());
  }
  out.push_back('"');
  out.append(*text);
  out.push_back('"');
  return {};
}

util::Status appendEntry(std::string& out, const Entry& v) {
  out.append("{\"id\":");
  appendInt(out, v.Id);
  out.append(",\"subject\":");
  appendString(out, v.Subject);
  out.append(",\"subject_attr\":");
  appendString(out, v.SubjectAttr);
  out.append(",\"object\":");
  appendString(out, v.Object);
  out.append(",\"object_attr\":");
  appendString(out, v.ObjectAttr);
  out.append(",\"detail\":");
  appendString(out, v.Detail);
  out.append(",\"result\":");
  appendInt(out, v.Result);
  out.append(",\"time\":");
  if (auto st = appendTime(out, v.Time, "time"); !st) return st;
  out.append(",\"level\":");
  appendInt(out, v.Level);
  out.append(",\"type\":");
  appendInt(out, v.Type);
  out.append(",\"product\":");
  appendInt(out, v.Product);
  out.append(",\"mtype\":");
  appendInt(out, v.MType);
  out.append(",\"stype\":");
  appendInt(out, v.SType);
  out.append(",\"reservation\":");
  appendString(out, v.Reserve);
  out.push_back('}');
  return {};
}

void appendRotateConf(std::string& out, const RotateConf& v) {
  // LastRotate stays out of JSON in both directions.
  out.append("{\"rotate_interval\":");
  appendInt(out, v.RotateInterval);
  out.append(",\"rotate_time\":");
  appendString(out, v.RotateTime);
  out.append(",\"max_bak\":");
  appendInt(out, v.MaxBak);
  out.append(",\"strategy\":");
  appendString(out, v.Strategy);
  out.append(",\"days\":");
  appendInt(out, v.Days);
  out.append(",\"maxcount\":");
  appendInt(out, v.MaxCount);
  out.append(",\"volumn\":");
  appendInt(out, v.Volumn);
  out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Reading

using Value = rapidjson::Value;

std::string_view kindName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

// `prefix` names the enclosing field of a nested record ("limitoffset."), or is empty.
util::Error kindError(const Value& v, std::string_view prefix, std::string_view field,
                      std::string_view type) {
  std::string msg = "json: cannot decode ";
  msg.append(kindName(v));
  if (v.IsNumber()) {
    char buf[32];
    std::to_chars_result r{};
    if (v.IsInt64())
      r = std::to_chars(buf, buf + sizeof buf, v.GetInt64());
    else if (v.IsUint64())
      r = std::to_chars(buf, buf + sizeof buf, v.GetUint64());
    else if (const double d = v.GetDouble(); d > -1e16 && d < 1e16)
      r = std::to_chars(buf, buf + sizeof buf, d);
    else  // beyond 64 bits: a long row of digits would hide the magnitude
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    msg.push_back(' ');
    msg.append(buf, r.ptr);
    // 1.0 and 1e2 arrive as doubles; show that they are not integers.
    if (v.IsDouble() && std::string_view(buf, r.ptr).find_first_of(".en") == std::string_view::npos)
      msg.append(".0");
  }
  msg.append(" into field \"").append(prefix).append(field).append("\" of type ").append(type);
  return util::Error(std::move(msg));
}

// Copies a JSON string into `out`, each byte that is not part of valid UTF-8 read as U+FFFD.
void assignText(std::string& out, const Value& v) {
  const char* s = v.GetString();
  const size_t n = v.GetStringLength();
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    // Plain ASCII, the common case, eight bytes at a time.
    uint64_t word;
    if (n - i >= sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const size_t len = p[i] < 0x80 ? 1 : Utf8SeqLen(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) {
    out.assign(s, n);
    return;
  }
  std::string fixed(s, i);
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : Utf8SeqLen(p + i, n - i);
    if (len == 0) {
      fixed.append("\xEF\xBF\xBD");
      ++i;
    } else {
      fixed.append(s + i, len);
      i += len;
    }
  }
  out = std::move(fixed);
}

// The readers below leave the field unchanged when `v` is null or absent.
util::Status readInt(const Value* v, int64_t& out, std::string_view prefix,
                     std::string_view field) {
  if (v == nullptr || v->IsNull()) return {};
  // A number with a fraction or an exponent is parsed as a double, one beyond int64 as uint64.
  if (!v->IsInt64()) return kindError(*v, prefix, field, "int64");
  out = v->GetInt64();
  return {};
}

util::Status readText(const Value* v, std::string& out, std::string_view prefix,
                      std::string_view field) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return kindError(*v, prefix, field, "string");
  assignText(out, *v);
  return {};
}

util::Status readTime(const Value* v, Time& out, std::string_view prefix, std::string_view field) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return kindError(*v, prefix, field, "time");
  auto t = ParseRFC3339(std::string_view(v->GetString(), v->GetStringLength()));
  if (!t) {
    std::string msg = "json: cannot decode field \"";
    msg.append(prefix).append(field).append("\": ");
    return util::Wrap(msg, t.error());
  }
  out = *t;
  return {};
}

bool equalFoldAscii(const char* a, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Finds, for each of the record's keys (all lower case), the member that fills it: a member
// whose name is exactly the key wins over any that differs only in letter case, whatever the
// order; among equal matches the last one wins. Unmatched keys stay nullptr.
template <size_t N>
std::array<const Value*, N> matchKeys(const Value& obj,
                                      const std::array<std::string_view, N>& keys) {
  std::array<const Value*, N> found{};
  std::array<bool, N> exact{};
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    const char* name = m->name.GetString();
    const size_t len = m->name.GetStringLength();
    for (size_t k = 0; k < N; ++k) {
      if (keys[k].size() != len) continue;
      if (std::memcmp(name, keys[k].data(), len) == 0) {
        found[k] = &m->value;
        exact[k] = true;
        break;
      }
      if (equalFoldAscii(name, keys[k])) {
        if (!exact[k]) found[k] = &m->value;
        break;
      }
    }
  }
  return found;
}

// A list replaces the old one; null elements are skipped, any other non-object fails.
template <class T, class DecodeFn>
util::Status readList(const Value* v, std::vector<T>& out, std::string_view prefix,
                      std::string_view field, DecodeFn decode) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return kindError(*v, prefix, field, "list");
  out.clear();
  out.reserve(v->Size());
  for (const Value& elem : v->GetArray()) {
    if (elem.IsNull()) continue;
    if (!elem.IsObject()) return kindError(elem, prefix, field, "list of object");
    T item{};
    if (auto st = decode(elem, item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

// Reads the members matched to a record's keys into its fields, in field order, and keeps
// the first failure; once one field failed the later ones are left alone.
template <size_t N>
class FieldReader {
 public:
  FieldReader(const Value& obj, const std::array<std::string_view, N>& keys,
              std::string_view prefix)
      : keys(keys), prefix(prefix), found(matchKeys(obj, keys)) {}

  FieldReader& integer(size_t i, int64_t& out) {
    if (st) st = readInt(found[i], out, prefix, keys[i]);
    return *this;
  }
  FieldReader& text(size_t i, std::string& out) {
    if (st) st = readText(found[i], out, prefix, keys[i]);
    return *this;
  }
  FieldReader& time(size_t i, Time& out) {
    if (st) st = readTime(found[i], out, prefix, keys[i]);
    return *this;
  }
  // A list field: `decode` fills each element.
  template <class T, class DecodeFn>
  FieldReader& list(size_t i, std::vector<T>& out, DecodeFn decode) {
    if (st) st = readList(found[i], out, prefix, keys[i], decode);
    return *this;
  }
  // A nested record: `decode` fills it when the member is an object.
  template <class DecodeFn>
  FieldReader& object(size_t i, DecodeFn decode) {
    const Value* v = found[i];
    if (!st || v == nullptr || v->IsNull()) return *this;
    st = v->IsObject() ? decode(*v) : kindError(*v, prefix, keys[i], "object");
    return *this;
  }

  util::Status status() const { return st; }

 private:
  const std::array<std::string_view, N>& keys;
  std::string_view prefix;
  std::array<const Value*, N> found;
  util::Status st;
};

constexpr std::array<std::string_view, 14> kEntryKeys = {
    "id",   "subject", "subject_attr", "object",  "object_attr", "detail", "result",
    "time", "level",   "type",         "product", "mtype",       "stype",  "reservation"};

util::Status decodeEntry(const Value& obj, Entry& out, std::string_view prefix) {
  FieldReader r(obj, kEntryKeys, prefix);
  r.integer(0, out.Id).text(1, out.Subject).text(2, out.SubjectAttr).text(3, out.Object);
  r.text(4, out.ObjectAttr).text(5, out.Detail).integer(6, out.Result).time(7, out.Time);
  r.integer(8, out.Level).integer(9, out.Type).integer(10, out.Product).integer(11, out.MType);
  r.integer(12, out.SType).text(13, out.Reserve);
  return r.status();
}

constexpr std::array<std::string_view, 3> kFilterKeys = {"subject", "op", "object"};

util::Status decodeFilter(const Value& obj, Filter& out) {
  FieldReader r(obj, kFilterKeys, "filters.");
  r.text(0, out.Subject).text(1, out.Operate).text(2, out.Ojbect);
  return r.status();
}

constexpr std::array<std::string_view, 2> kLimitKeys = {"limit", "offset"};

util::Status decodeLimitoffset(const Value& obj, Limitoffset& out) {
  FieldReader r(obj, kLimitKeys, "limitoffset.");
  r.integer(0, out.Limit).integer(1, out.Offset);
  return r.status();
}

constexpr std::array<std::string_view, 4> kQueryRequestKeys = {"filters", "limitoffset", "order",
                                                               "sort"};

util::Status decodeQueryRequest(const Value& obj, QueryRequest& out) {
  FieldReader r(obj, kQueryRequestKeys, "");
  r.list(0, out.Filters, decodeFilter);
  r.object(1, [&](const Value& v) { return decodeLimitoffset(v, out.LimitInfo); });
  r.text(2, out.Order).text(3, out.Sort);
  return r.status();
}

constexpr std::array<std::string_view, 4> kQueryResponseKeys = {"status", "msg", "data", "total"};

util::Status decodeQueryResponse(const Value& obj, QueryResponse& out) {
  FieldReader r(obj, kQueryResponseKeys, "");
  r.integer(0, out.Status).text(1, out.Msg);
  r.list(2, out.Data, [](const Value& elem, Entry& e) { return decodeEntry(elem, e, "data."); });
  r.integer(3, out.Total);
  return r.status();
}

constexpr std::array<std::string_view, 7> kRotateKeys = {
    "rotate_interval", "rotate_time", "max_bak", "strategy", "days", "maxcount", "volumn"};

util::Status decodeRotateConf(const Value& obj, RotateConf& out, std::string_view prefix) {
  FieldReader r(obj, kRotateKeys, prefix);
  r.integer(0, out.RotateInterval)
      .text(1, out.RotateTime)
      .integer(2, out.MaxBak)
      .text(3, out.Strategy);
  r.integer(4, out.Days).integer(5, out.MaxCount).integer(6, out.Volumn);
  return r.status();
}

constexpr std::array<std::string_view, 3> kResponseKeys = {"status", "msg", "data"};

util::Status decodeResponse(const Value& obj, Response& out) {
  FieldReader r(obj, kResponseKeys, "");
  r.integer(0, out.Status).text(1, out.Msg);
  r.object(2, [&](const Value& v) {
    if (!out.Data) out.Data.emplace();
    return decodeRotateConf(v, *out.Data, "data.");
  });
  return r.status();
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses `json` as exactly one JSON value and, unless it is null, hands the object to
// `decode`. `record` names the record in errors.
template <class DecodeFn>
util::Status decodeDocument(std::string_view json, std::string_view record, DecodeFn decode) {
  // The nodes live in a stack buffer first; the pool takes more from the heap only for large
  // payloads.
  alignas(8) char buffer[8192];
  rapidjson::MemoryPoolAllocator<> pool(buffer, sizeof buffer);
  rapidjson::Document doc(&pool);

  // Parse a zero-terminated copy in place: strings stay in the copy instead of being copied
  // again. The parser sees the end at the first zero byte; whatever lies after the value, a
  // zero byte included, is checked below against the real length. The padding lets the
  // parser's 16-byte reads stay inside the allocation.
  std::string copy;
  copy.reserve(json.size() + 16);
  copy.assign(json);
  copy.append(16, '\0');
  rapidjson::InsituStringStream in(copy.data());
  // Iterative parsing keeps deeply nested input off the call stack.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  doc.ParseStream<kFlags>(in);
  if (doc.HasParseError()) {
    std::string msg = "json: syntax error at offset ";
    appendInt(msg, static_cast<int64_t>(doc.GetErrorOffset()));
    msg.append(": ").append(rapidjson::GetParseError_En(doc.GetParseError()));
    return util::Error(std::move(msg));
  }
  for (size_t pos = in.Tell(); pos < json.size(); ++pos) {
    if (!isJsonSpace(json[pos])) {
      std::string msg = "json: invalid character after top-level value at offset ";
      appendInt(msg, static_cast<int64_t>(pos));
      return util::Error(std::move(msg));
    }
  }
  if (doc.IsNull()) return {};
  if (!doc.IsObject()) {
    std::string msg = "json: cannot decode ";
    msg.append(kindName(doc)).append(" into ").append(record);
    return util::Error(std::move(msg));
  }
  return decode(static_cast<const Value&>(doc));
}

}  // namespace

util::Result<std::string> Encode(const Entry& v) {
  std::string out;
  out.reserve(256 + v.Subject.size() + v.SubjectAttr.size() + v.Object.size() +
              v.ObjectAttr.size() + v.Detail.size() + v.Reserve.size());
  if (auto st = appendEntry(out, v); !st) return st.error();
  return out;
}

util::Result<std::string> Encode(const QueryRequest& v) {
  std::string out = "{\"filters\":";
  if (v.Filters.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < v.Filters.size(); ++i) {
      const Filter& f = v.Filters[i];
      out.append(i == 0 ? "{\"subject\":" : ",{\"subject\":");
      appendString(out, f.Subject);
      out.append(",\"op\":");
      appendString(out, f.Operate);
      out.append(",\"object\":");
      appendString(out, f.Ojbect);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.append(",\"limitoffset\":{\"limit\":");
  appendInt(out, v.LimitInfo.Limit);
  out.append(",\"offset\":");
  appendInt(out, v.LimitInfo.Offset);
  out.append("},\"order\":");
  appendString(out, v.Order);
  out.append(",\"sort\":");
  appendString(out, v.Sort);
  out.push_back('}');
  return out;
}

util::Result<std::string> Encode(const QueryResponse& v) {
  std::string out = "{\"status\":";
  out.reserve(64 + v.Data.size() * 320);
  appendInt(out, v.Status);
  out.append(",\"msg\":");
  appendString(out, v.Msg);
  out.append(",\"data\":");
  if (v.Data.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < v.Data.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (auto st = appendEntry(out, v.Data[i]); !st) return st.error();
    }
    out.push_back(']');
  }
  out.append(",\"total\":");
  appendInt(out, v.Total);
  out.push_back('}');
  return out;
}

util::Result<std::string> Encode(const RotateConf& v) {
  std::string out;
  appendRotateConf(out, v);
  return out;
}

util::Result<std::string> Encode(const Response& v) {
  std::string out = "{\"status\":";
  appendInt(out, v.Status);
  out.append(",\"msg\":");
  appendString(out, v.Msg);
  if (v.Data) {
    out.append(",\"data\":");
    appendRotateConf(out, *v.Data);
  }
  out.push_back('}');
  return out;
}

util::Status Decode(std::string_view json, Entry& out) {
  return decodeDocument(json, "model.Entry",
                        [&](const Value& obj) { return decodeEntry(obj, out, ""); });
}

util::Status Decode(std::string_view json, QueryRequest& out) {
  return decodeDocument(json, "model.QueryRequest",
                        [&](const Value& obj) { return decodeQueryRequest(obj, out); });
}

util::Status Decode(std::string_view json, QueryResponse& out) {
  return decodeDocument(json, "model.QueryResponse",
                        [&](const Value& obj) { return decodeQueryResponse(obj, out); });
}

util::Status Decode(std::string_view json, RotateConf& out) {
  return decodeDocument(json, "model.RotateConf",
                        [&](const Value& obj) { return decodeRotateConf(obj, out, ""); });
}

util::Status Decode(std::string_view json, Response& out) {
  return decodeDocument(json, "model.Response",
                        [&](const Value& obj) { return decodeResponse(obj, out); });
}

}  // namespace model
