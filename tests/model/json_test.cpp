/*
 * Exercises the JSON layer of the model: Decode fills an existing record from a payload and
 * returns a status, and Encode turns a record into a result holding either text or an error.
 * Decode cases start from a base record and describe the expected outcome as a change to that
 * base. They all go through expectDecode, which compares every field through std::tie tuples and
 * prints both records with FormatPlusV on a mismatch. Encode cases compare exact output bytes, so
 * key order, escaping and time layout are all pinned. Round-trip tests feed Encode's output back
 * into Decode.
 */
#include "model/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "model/format.hpp"

namespace model {
namespace {

using namespace std::string_literals;

// Seconds since the Unix epoch. The tests below also show this instant at other offsets: at +28800
// s it reads 08:05:09 on the same day.
constexpr int64_t k20240301 = 1709251509;  // 2024-03-01T00:05:09Z
const std::string kFFFD = "\xEF\xBF\xBD";

// Ties every Entry field by reference so that two records compare as tuples. A field added to
// Entry but missing here would escape every same() check. Time is split into sec, nsec and offset
// because Time's own equality compares instants only and would ignore a wrong offset.
auto fields(const Entry& e) {
  return std::tie(e.Id, e.Subject, e.SubjectAttr, e.Object, e.ObjectAttr, e.Detail, e.Result,
                  e.Time.sec, e.Time.nsec, e.Time.offset, e.Level, e.Type, e.Product, e.MType,
                  e.SType, e.Reserve);
}
bool same(const Entry& a, const Entry& b) { return fields(a) == fields(b); }

// Filters are compared position by position, so a decoder that dropped, added or reordered filters
// fails. Paging, order and sort are compared after the filters.
bool same(const QueryRequest& a, const QueryRequest& b) {
  if (a.Filters.size() != b.Filters.size()) return false;
  for (size_t i = 0; i < a.Filters.size(); ++i) {
    const Filter &x = a.Filters[i], &y = b.Filters[i];
    if (std::tie(x.Subject, x.Operate, x.Ojbect) != std::tie(y.Subject, y.Operate, y.Ojbect))
      return false;
  }
  return std::tie(a.LimitInfo.Limit, a.LimitInfo.Offset, a.Order, a.Sort) ==
         std::tie(b.LimitInfo.Limit, b.LimitInfo.Offset, b.Order, b.Sort);
}

// Unlike the Entry tuple, this one is compared with EXPECT_EQ directly. LastRotate is in the
// tuple, so a test expecting it to stay unread must put a zero Time in its wanted value.
auto fields(const RotateConf& r) {
  return std::tie(r.RotateInterval, r.RotateTime, r.LastRotate, r.MaxBak, r.Strategy, r.Days,
                  r.MaxCount, r.Volumn);
}

// Decodes `payload` into a copy of `base` and checks the outcome: with an empty `err`, the
// record must equal `base` after `change`; otherwise decoding must fail with `err` (our own
// texts exactly; for syntax errors only the start, as the parser's wording follows the offset).
template <class T>
void expectDecode(const std::string& payload, const T& base, const std::function<void(T&)>& change,
                  const std::string& err) {
  // Both copies start from base, so any field the payload does not name must stay identical. got
  // receives the decoded data; want is base after change.
  T got = base, want = base;
  // An empty change means the payload must leave the record exactly as base.
  if (change) change(want);
  const util::Status st = Decode(payload, got);
  if (err.empty()) {
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_TRUE(same(got, want)) << "got  " << FormatPlusV(got) << "\nwant " << FormatPlusV(want);
    return;
  }
  ASSERT_FALSE(st);
  // rfind with position 0 is a starts-with test. Only expected texts beginning with the
  // syntax-error wording take the prefix path; every other expected text must match the whole
  // message.
  if (err.rfind("json: syntax error", 0) == 0)
    EXPECT_EQ(st.error().msg.substr(0, err.size()), err);
  else
    EXPECT_EQ(st.error().msg, err);
}

// The record a case starts from: a few fields set, so that "left unchanged" is visible.
Entry baseEntry() {
  Entry e;
  e.Subject = "keep";
  e.Result = 5;
  // A nonzero Time is used so that a null or absent time key visibly leaves it alone instead of
  // resetting it to Time{}.
  e.Time = Time{100, 0, 0};
  return e;
}

// A row that sets neither err nor change asserts that the payload is accepted and alters nothing
// in baseEntry().
struct EntryCase {
  const char* name;
  std::string payload;
  std::string err;                       // expected error text; empty when decoding succeeds
  std::function<void(Entry&)> change{};  // what decoding changes in baseEntry()
};

TEST(DecodeEntry, Cases) {
  const EntryCase cases[] = {
      {"all keys",
       R"({"id":7,"subject":"root","subject_attr":"sa","object":"/etc/passwd","object_attr":"oa","detail":"d",)"
       R"("result":1,"time":"2024-03-01T08:05:09.5+08:00","level":4,"type":2,"product":11,"mtype":12,)"
       R"("stype":13,"reservation":"r"})",
       "",
       [](Entry& e) {
         // The aggregate follows Entry's field order: Id, Subject, SubjectAttr, Object,
         // ObjectAttr, Detail, Result, Time, Level, Type, Product, MType, SType, Reserve. The text
         // 08:05:09.5+08:00 becomes sec k20240301, nsec 500000000 and offset 28800, which is 8 ×
         // 3600.
         e = Entry{7,    "root", "sa", "/etc/passwd",
                   "oa", "d",    1,    Time{k20240301, 500000000, 28800},
                   4,    2,      11,   12,
                   13,   "r"};
       }},
      {"keys in any letter case", R"({"SUBJECT_ATTR":"x","Result":1,"sType":3,"ReServation":"y"})",
       "",
       [](Entry& e) {
         // Keys match in any letter case: SUBJECT_ATTR, Result, sType and ReServation fill
         // SubjectAttr, Result, SType and Reserve. The key for Reserve is reservation, not the
         // field name.
         e.SubjectAttr = "x";
         e.Result = 1;
         e.SType = 3;
         e.Reserve = "y";
       }},
      {"exact key wins when first", R"({"subject":"exact","Subject":"other"})", "",
       [](Entry& e) { e.Subject = "exact"; }},
      {"exact key wins when last", R"({"SUBJECT":"other","Subject":"other2","subject":"exact"})",
       "", [](Entry& e) { e.Subject = "exact"; }},
      {"exact key wins when between", R"({"Subject":"other","subject":"exact","SUBJECT":"other2"})",
       "", [](Entry& e) { e.Subject = "exact"; }},
      {"last of the inexact keys", R"({"Subject":"a","SUBJECT":"b"})", "",
       [](Entry& e) { e.Subject = "b"; }},
      {"stype is the key, subtype ignored", R"({"subject":"root","stype":7,"subtype":9})", "",
       [](Entry& e) {
         // Only stype fills SType. The subtype key is treated like any other unknown key and
         // skipped, so its 9 never lands.
         e.Subject = "root";
         e.SType = 7;
       }},
      {"unknown keys of any kind ignored",
       R"({"foo":[1,{"a":null}],"bar":{"x":1.5e3},"subject ":"s","Id ":1})", ""},
      {"null leaves fields unchanged", R"({"subject":null,"result":null,"time":null,"detail":"d"})",
       "", [](Entry& e) { e.Detail = "d"; }},
      {"null payload", "null", ""},
      {"null payload in white space", " \n\tnull\r\n", ""},
      {"empty object", "{}", ""},
      {"white space around", " \t\r\n{\"level\" : 3 }\n", "", [](Entry& e) { e.Level = 3; }},
      {"largest int64", R"({"id":9223372036854775807})", "", [](Entry& e) { e.Id = INT64_MAX; }},
      {"smallest int64", R"({"product":-9223372036854775808})", "",
       [](Entry& e) { e.Product = INT64_MIN; }},
      {"minus zero", R"({"level":-0})", "", [](Entry& e) { e.Level = 0; }},
      {"time without fraction", R"({"time":"2024-03-01T00:05:09Z"})", "",
       [](Entry& e) {
         // With no fraction and a Z suffix, nsec and offset are both 0.
         e.Time = Time{k20240301, 0, 0};
       }},
      {"time in lower case, nine digits", R"({"time":"2024-03-01t08:05:09.123456789+08:00"})", "",
       [](Entry& e) {
         // A lower-case t is accepted. Nine fraction digits are the most nanoseconds can hold, and
         // they are kept exactly as 123456789.
         e.Time = Time{k20240301, 123456789, 28800};
       }},
      {"escapes", R"({"detail":"\u003c\u0026\u2028\ud83d\ude00\n\"\\\/\u0000"})", "",
       [](Entry& e) { e.Detail = "<&\xE2\x80\xA8\xF0\x9F\x98\x80\n\"\\/\0"s; }},
      {"valid UTF-8 kept", "{\"object\":\"管理员 \xF0\x9F\x98\x80\"}", "",
       [](Entry& e) { e.Object = "管理员 \xF0\x9F\x98\x80"; }},
      {"invalid byte read as U+FFFD",
       "{\"subject\":\"a\xFF"
       "b\"}",
       "", [](Entry& e) { e.Subject = "a" + kFFFD + "b"; }},
      {"each byte of a broken sequence read as U+FFFD",
       "{\"detail\":\"\xE2\x82 \xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80\"}", "",
       [](Entry& e) {
         // Each byte of a malformed sequence becomes its own U+FFFD. The truncated \xE2\x82 gives
         // two, the surrogate form \xED\xA0\x80 three, the overlong \xC0\xAF two, and
         // \xF4\x90\x80\x80, which lies beyond U+10FFFF, gives four.
         e.Detail = kFFFD + kFFFD + " " + kFFFD + kFFFD + kFFFD + "|" + kFFFD + kFFFD + "|" +
                    kFFFD + kFFFD + kFFFD + kFFFD;
       }},

      {"fraction", R"({"result":1.5})",
       R"(json: cannot decode number 1.5 into field "result" of type int64)"},
      {"integral fraction", R"({"result":1.0})",
       R"(json: cannot decode number 1.0 into field "result" of type int64)"},
      {"exponent", R"({"level":1e2})",
       R"(json: cannot decode number 100.0 into field "level" of type int64)"},
      {"text in an integer", R"({"result":"1"})",
       R"(json: cannot decode string into field "result" of type int64)"},
      {"2^63", R"({"id":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into field "id" of type int64)"},
      {"below -2^63", R"({"id":-9223372036854775809})",
       R"(json: cannot decode number -9.223372036854776e+18 into field "id" of type int64)"},
      {"bool in an integer", R"({"type":true})",
       R"(json: cannot decode bool into field "type" of type int64)"},
      {"number in a text", R"({"Subject":1})",
       R"(json: cannot decode number 1 into field "subject" of type string)"},
      {"object in a text", R"({"detail":{}})",
       R"(json: cannot decode object into field "detail" of type string)"},
      {"array in a text", R"({"reservation":["r"]})",
       R"(json: cannot decode array into field "reservation" of type string)"},
      {"number in a time", R"({"time":1709251509})",
       R"(json: cannot decode number 1709251509 into field "time" of type time)"},
      {"invalid date", R"({"time":"2024-02-30T00:00:00Z"})",
       R"(json: cannot decode field "time": parsing time "2024-02-30T00:00:00Z" as RFC 3339: day out of range)"},
      {"time without zone", R"({"time":"2024-03-01 00:05:09"})",
       R"(json: cannot decode field "time": parsing time "2024-03-01 00:05:09" as RFC 3339: missing T)"},
      {"array payload", R"([{"subject":"root"}])", "json: cannot decode array into model.Entry"},
      {"string payload", R"("root")", "json: cannot decode string into model.Entry"},
      {"number payload", "7", "json: cannot decode number into model.Entry"},
      {"trailing bytes", "{} x", "json: invalid character after top-level value at offset 3"},
      {"two values", "{}{}", "json: invalid character after top-level value at offset 2"},
      {"trailing zero byte", "{}\0"s, "json: invalid character after top-level value at offset 2"},
      {"zero byte after white space", "{\"level\":1}\n\0"s,
       "json: invalid character after top-level value at offset 12"},
      {"empty payload", "", "json: syntax error at offset 0: The document is empty."},
      {"white space only", "  \n", "json: syntax error at offset 3: The document is empty."},
      {"truncated", R"({"subject":"ro)", "json: syntax error at offset 14"},
      {"zero byte inside a string", "{\"subject\":\"a\0b\"}"s, "json: syntax error at offset 13"},
      {"single quotes", "{'subject':1}", "json: syntax error at offset 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "json: syntax error at offset 0"},
  };
  // Each row decodes into a fresh baseEntry(), so one row's changes never leak into the next.
  // SCOPED_TRACE tags any failure with the row name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(c.payload, baseEntry(), c.change, c.err);
  }
}

TEST(DecodeEntry, DeepNestingInAnUnknownKeyIsNoCrash) {
  // Far deeper than any recursion could take on a small thread stack.
  const std::string deep =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"level\":2}";
  // The 100000 balanced brackets sit under an unknown key, so they are skipped as a whole, and the
  // level key after them must still be read.
  Entry e;
  ASSERT_TRUE(Decode(deep, e));
  EXPECT_EQ(e.Level, 2);
  // The same depth left open has no end, so Decode must return an error rather than crash or
  // accept it.
  const std::string open = "{\"x\":" + std::string(100000, '[');
  EXPECT_FALSE(Decode(open, e));
}

// Long ASCII runs are checked in words: a bad byte or a valid multi-byte character at any
// place in or after such a run is still found.
TEST(DecodeEntry, TextCheckFindsEveryBadByteWhereverItStands) {
  // Every split of up to 20 ASCII bytes around the odd bytes is tried, so they land first, last
  // and at every offset in between.
  for (size_t len = 0; len <= 20; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      SCOPED_TRACE("length " + std::to_string(len) + ", at " + std::to_string(at));
      const std::string head(at, 'a'), tail(len - at, 'b');
      Entry e;
      ASSERT_TRUE(Decode("{\"detail\":\"" + head + "\xFF" + tail + "\"}", e));
      EXPECT_EQ(e.Detail, head + kFFFD + tail);
      // \xC3\xA9 is a valid two-byte character and must come through byte for byte, wherever it
      // falls relative to the ASCII run.
      ASSERT_TRUE(Decode("{\"detail\":\"" + head + "\xC3\xA9" + tail + "\"}", e));
      EXPECT_EQ(e.Detail, head + "\xC3\xA9" + tail);
    }
  }
}

TEST(DecodeEntry, ReadsOnlyTheBytesOfTheView) {
  // The payload is a view into a larger receive buffer; nothing past its end may count.
  const std::string buffer = R"({"subject":"root"}{"subject":"other")";
  Entry e;
  // substr(0, 18) is exactly the first object. The bytes after it would count as trailing data if
  // Decode read past the view.
  ASSERT_TRUE(Decode(std::string_view(buffer).substr(0, 18), e));
  EXPECT_EQ(e.Subject, "root");
  // Fourteen bytes stop inside the string value, so the error must report offset 14, the end of
  // the view, not a position further into the buffer.
  const util::Status cut = Decode(std::string_view(buffer).substr(0, 14), e);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().msg.rfind("json: syntax error at offset 14", 0), 0u) << cut.error().msg;
  // A default string_view holds no bytes and is treated like an empty document, which fails.
  EXPECT_FALSE(Decode(std::string_view(), e));
}

// Same shape as EntryCase: an empty err means success, and an empty change means the payload
// leaves the base untouched.
struct QueryCase {
  const char* name;
  std::string payload;
  std::string err;
  std::function<void(QueryRequest&)> change{};
};

TEST(DecodeQueryRequest, Cases) {
  const QueryCase cases[] = {
      {"all keys, null filter skipped",
       R"({"filters":[{"subject":"level","op":"=","object":"3"},null,{"Subject":"type","OP":"in","Object":"admlog"}],)"
       R"("limitoffset":{"limit":10,"offset":2},"order":"asc","sort":"id"})",
       "",
       [](QueryRequest& q) {
         // The null element is dropped rather than decoded into an empty filter. Subject, OP and
         // Object are matched in any case, just like top-level keys.
         q.Filters = {{"level", "=", "3"}, {"type", "in", "admlog"}};
         // The LimitInfo aggregate is {Limit, Offset}.
         q.LimitInfo = {10, 2};
         q.Order = "asc";
         q.Sort = "id";
       }},
      {"nested keys in any case, merged", R"({"LimitOffset":{"LIMIT":5}})", "",
       [](QueryRequest& q) { q.LimitInfo.Limit = 5; }},
      {"null list leaves the list", R"({"filters":null,"limitoffset":null})", ""},
      {"empty list replaces the list", R"({"filters":[]})", "",
       [](QueryRequest& q) { q.Filters.clear(); }},
      {"only null filters", R"({"filters":[null,null]})", "",
       [](QueryRequest& q) { q.Filters.clear(); }},
      {"null payload", "null", ""},
      {"object as list", R"({"filters":{}})",
       R"(json: cannot decode object into field "filters" of type list)"},
      {"number as filter", R"({"filters":[1]})",
       R"(json: cannot decode number 1 into field "filters" of type list of object)"},
      {"number in a filter", R"({"filters":[{"op":3}]})",
       R"(json: cannot decode number 3 into field "filters.op" of type string)"},
      {"array as page", R"({"limitoffset":[]})",
       R"(json: cannot decode array into field "limitoffset" of type object)"},
      {"text as limit", R"({"limitoffset":{"limit":"10"}})",
       R"(json: cannot decode string into field "limitoffset.limit" of type int64)"},
      {"fraction as offset", R"({"limitoffset":{"offset":1.5}})",
       R"(json: cannot decode number 1.5 into field "limitoffset.offset" of type int64)"},
      {"number as order", R"({"order":1})",
       R"(json: cannot decode number 1 into field "order" of type string)"},
  };
  // The base holds one filter and a page of {20, 1}, so each case shows whether a key replaces,
  // merges into or leaves these. For example, "LIMIT":5 changes Limit only and Offset stays 1.
  QueryRequest base;
  base.Filters = {{"keep", "=", "1"}};
  base.LimitInfo = {20, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(c.payload, base, c.change, c.err);
  }
}

TEST(DecodeRotateConf, LastRotateIsNeverRead) {
  RotateConf got;
  ASSERT_TRUE(Decode(
      R"({"rotate_interval":1,"rotate_time":"02:00:00","last_rotate":"2024-03-01T00:00:00Z",)"
      R"("LastRotate":"2024-03-01T00:00:00Z","lastrotate":1,"max_bak":3,"Strategy":"days","days":30,)"
      R"("maxcount":100,"volumn":5})",
      got));
  // LastRotate stays Time{} even though three spellings of it appear. max_bak, maxcount and volumn
  // are read, and Strategy matches strategy in any case.
  const RotateConf want{1, "02:00:00", Time{}, 3, "days", 30, 100, 5};
  EXPECT_EQ(fields(got), fields(want));

  struct {
    const char* payload;
    const char* err;
  } bad[] = {
      {R"({"strategy":1})", R"(json: cannot decode number 1 into field "strategy" of type string)"},
      {R"({"days":1.5})", R"(json: cannot decode number 1.5 into field "days" of type int64)"},
      {R"({"volumn":"5"})", R"(json: cannot decode string into field "volumn" of type int64)"},
      {"", "json: syntax error at offset 0: The document is empty."},
  };
  // Each bad payload decodes into a fresh RotateConf, and the message is compared whole, the
  // empty-document text included.
  for (const auto& b : bad) {
    RotateConf r;
    const util::Status st = Decode(b.payload, r);
    ASSERT_FALSE(st) << b.payload;
    EXPECT_EQ(st.error().msg, b.err);
  }

  // A null payload must leave an already filled record exactly as it was.
  RotateConf untouched = want;
  ASSERT_TRUE(Decode("null", untouched));
  EXPECT_EQ(fields(untouched), fields(want));
}

TEST(DecodeReplies, ResponseAndQueryResponse) {
  Response r;
  ASSERT_TRUE(Decode(R"({"status":1,"msg":"查询转储配置失败：x"})", r));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Msg, "查询转储配置失败：x");
  // Data is a std::optional<RotateConf>; when the payload has no data key it stays empty.
  EXPECT_FALSE(r.Data);

  ASSERT_TRUE(
      Decode(R"({"status":0,"msg":"","data":{"rotate_interval":2,"strategy":"maxcount"}})", r));
  ASSERT_TRUE(r.Data);
  EXPECT_EQ(r.Data->RotateInterval, 2);
  EXPECT_EQ(r.Data->Strategy, "maxcount");
  // A nested failure names its field with a dot path such as data.days. A wrong kind for data
  // itself is reported as type object.
  EXPECT_EQ(Decode(R"({"data":"x"})", r).error().msg,
            R"(json: cannot decode string into field "data" of type object)");
  EXPECT_EQ(Decode(R"({"data":{"days":"1"}})", r).error().msg,
            R"(json: cannot decode string into field "data.days" of type int64)");

  QueryResponse q;
  ASSERT_TRUE(Decode(
      R"({"status":0,"msg":"","data":[{"id":1,"time":"2024-03-01T00:05:09Z"},null,{"id":2}],"total":9})",
      q));
  // The null element in data is skipped, so three elements give two entries.
  ASSERT_EQ(q.Data.size(), 2u);
  EXPECT_EQ(q.Data[0].Id, 1);
  EXPECT_EQ(q.Data[0].Time, (Time{k20240301, 0, 0}));
  EXPECT_EQ(q.Data[1].Id, 2);
  // An entry without a time key keeps the zero Time.
  EXPECT_TRUE(q.Data[1].Time.IsZero());
  EXPECT_EQ(q.Total, 9);
  EXPECT_EQ(Decode(R"({"data":[{"result":1.5}]})", q).error().msg,
            R"(json: cannot decode number 1.5 into field "data.result" of type int64)");
  // A non-object element inside data is reported against data itself, with type list of object.
  EXPECT_EQ(Decode(R"({"data":["x"]})", q).error().msg,
            R"(json: cannot decode string into field "data" of type list of object)");
}

// ---------------------------------------------------------------------------------------------

TEST(EncodeText, Escapes) {
  // Each row holds raw text for Msg and the expected escaped body. The quotes and the rest of the
  // envelope are added in the loop.
  struct {
    const char* name;
    std::string text;
    std::string want;  // the JSON string without its quotes
  } cases[] = {
      {"plain", "root", "root"},
      {"empty", "", ""},
      {"html characters", "<a href=\"x\">&amp;</a>",
       R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
      {"backslash and slash", "a\\b/c", R"(a\\b/c)"},
      {"short escapes", "\n\r\t", R"(\n\r\t)"},
      {"other control bytes", "\x01\x08\x0c\x1b\x1f"s, R"(\u0001\u0008\u000c\u001b\u001f)"},
      {"zero byte", "a\0b"s, R"(a\u0000b)"},
      {"delete kept", "\x7f", "\x7f"},
      {"line and paragraph separators", "a\xE2\x80\xA8 b\xE2\x80\xA9", R"(a\u2028 b\u2029)"},
      {"other UTF-8 kept", "管理员日志 \xF0\x9F\x98\x80 \xE2\x80\xA7",
       "管理员日志 \xF0\x9F\x98\x80 \xE2\x80\xA7"},
      {"invalid byte",
       "a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"truncated sequence then text", "\xE2\x82 x", R"(\ufffd\ufffd x)"},
      {"truncated at the end", "x\xE2\x80", R"(x\ufffd\ufffd)"},
      {"surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"lone continuation", "\x80", R"(\ufffd)"},
  };
  for (const auto& c : cases) {
    Response r;
    r.Msg = c.text;
    auto got = Encode(r);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "{\"status\":0,\"msg\":\"" + c.want + "\"}") << c.name;
  }
}

TEST(EncodeRecords, Forms) {
  Entry full{
      7,  "root", "sa", "/etc/passwd", "oa", "d", 1, Time{k20240301, 500000000, 28800}, 4, 2, 11,
      12, 13,     "r"};
  const std::string fullJson =
      R"({"id":7,"subject":"root","subject_attr":"sa","object":"/etc/passwd","object_attr":"oa","detail":"d",)"
      R"("result":1,"time":"2024-03-01T08:05:09.5+08:00","level":4,"type":2,"product":11,"mtype":12,)"
      R"("stype":13,"reservation":"r"})";
  Entry utc = full;
  // nsec 123456780 prints as .12345678 because trailing zeros of the fraction are dropped.
  utc.Time = Time{k20240301, 123456780, 0};
  Entry zero;
  // Only SType is set. Every other field encodes as its zero value, and the zero Time prints as
  // 0001-01-01T00:00:00Z.
  zero.SType = 7;

  // LastRotate is set here, yet rcJson has no key for it: Encode leaves that field out.
  RotateConf rc{1, "02:00:00", Time{k20240301, 0, 0}, 3, "days", 30, 100, 5};
  const std::string rcJson =
      R"({"rotate_interval":1,"rotate_time":"02:00:00","max_bak":3,"strategy":"days","days":30,"maxcount":100,"volumn":5})";

  QueryRequest q;
  q.Filters = {{"level", ">=", "4"}, {"subject", "like", "<root>"}};
  q.LimitInfo = {10, 1};

  struct {
    const char* name;
    std::function<util::Result<std::string>()> encode;
    std::string want;
  } cases[] = {
      {"entry", [&] { return Encode(full); }, fullJson},
      {"entry in UTC", [&] { return Encode(utc); },
       R"({"id":7,"subject":"root","subject_attr":"sa","object":"/etc/passwd","object_attr":"oa","detail":"d",)"
       R"("result":1,"time":"2024-03-01T00:05:09.12345678Z","level":4,"type":2,"product":11,"mtype":12,)"
       R"("stype":13,"reservation":"r"})"},
      {"zero entry", [&] { return Encode(zero); },
       R"({"id":0,"subject":"","subject_attr":"","object":"","object_attr":"","detail":"","result":0,)"
       R"("time":"0001-01-01T00:00:00Z","level":0,"type":0,"product":0,"mtype":0,"stype":7,"reservation":""})"},
      {"empty query response", [] { return Encode(QueryResponse{}); },
       R"({"status":0,"msg":"","data":null,"total":0})"},
      {"failed query response",
       [] {
         // The QueryResponse aggregate is {Status, Msg, Data, Total}. An empty Data encodes as
         // null, not [].
         return Encode(QueryResponse{1, "查询日志失败：x", {}, 0});
       },
       R"({"status":1,"msg":"查询日志失败：x","data":null,"total":0})"},
      {"query response with entries",
       [&] {
         return Encode(QueryResponse{0, "", {full, full}, 12});
       },
       R"({"status":0,"msg":"","data":[)" + fullJson + "," + fullJson + R"(],"total":12})"},
      {"response status 0", [] { return Encode(Response{}); }, R"({"status":0,"msg":""})"},
      {"response status 3",
       [] {
         // kStatusTooLong encodes as 3, and a nullopt Data drops the data key entirely.
         return Encode(Response{kStatusTooLong, "", std::nullopt});
       },
       R"({"status":3,"msg":""})"},
      {"response with settings",
       [&] {
         return Encode(Response{0, "", rc});
       },
       R"({"status":0,"msg":"","data":)" + rcJson + "}"},
      {"rotation settings without last rotation", [&] { return Encode(rc); }, rcJson},
      {"query request", [&] { return Encode(q); },
       R"({"filters":[{"subject":"level","op":"\u003e=","object":"4"},{"subject":"subject","op":"like",)"
       R"("object":"\u003croot\u003e"}],"limitoffset":{"limit":10,"offset":1},"order":"","sort":""})"},
      {"query request without filters", [] { return Encode(QueryRequest{}); },
       R"({"filters":null,"limitoffset":{"limit":0,"offset":0},"order":"","sort":""})"},
  };
  for (const auto& c : cases) {
    auto got = c.encode();
    // The error text is streamed only as failure context; a successful result must then equal want
    // byte for byte.
    ASSERT_TRUE(got) << c.name << ": " << got.error().msg;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EncodeRecords, TimeOutsideFourDigitYearsFails) {
  Entry late;
  late.Time = Time{253402300800, 0, 0};  // 10000-01-01T00:00:00Z
  Entry early;
  early.Time = Time{-62167219201, 0, 0};  // one second before year 0
  const char* want = R"(json: cannot encode field "time": year outside of range [0,9999])";
  // Each bad time is tried alone and inside a page whose first entry is fine, so a failure in a
  // later element must still fail the whole call.
  for (const Entry& e : {late, early}) {
    auto one = Encode(e);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().msg, want);
    // One bad entry spoils the whole reply: nothing half-written is returned.
    auto page = Encode(QueryResponse{0, "", {Entry{}, e}, 2});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().msg, want);
  }
}

TEST(RoundTrip, RecordsSurviveEncodeAndDecode) {
  // Extreme values for the round trip: INT64_MIN in Result, INT64_MAX in Level, an offset of -(9 h
  // 30 min) = -34200 s, an empty ObjectAttr, and text that needs every kind of escape.
  Entry e{-1,
          "管理员 <root> & \"x\"",
          "a\\b\n\r\t\x01",
          "\xE2\x80\xA8\xE2\x80\xA9",
          "",
          "detail \xF0\x9F\x98\x80",
          INT64_MIN,
          Time{k20240301, 123456789, -(9 * 3600 + 30 * 60)},
          INT64_MAX,
          3,
          4,
          5,
          6,
          "\x7f"};
  Entry back;
  ASSERT_TRUE(Decode(Encode(e).value(), back));
  EXPECT_TRUE(same(back, e)) << FormatPlusV(back);

  // Invalid UTF-8 comes back as U+FFFD, and that form is stable.
  Entry broken;
  broken.Detail = "a\xFF\xE2\x82";
  Entry once, twice;
  ASSERT_TRUE(Decode(Encode(broken).value(), once));
  // \xFF gives one replacement and the truncated \xE2\x82 two, three in all. Encoding the decoded
  // text again yields the same bytes, because U+FFFD is itself valid UTF-8.
  EXPECT_EQ(once.Detail, "a" + kFFFD + kFFFD + kFFFD);
  ASSERT_TRUE(Decode(Encode(once).value(), twice));
  EXPECT_EQ(twice.Detail, once.Detail);

  QueryRequest q;
  q.Filters = {{"time", "between", "2024-03-01 00:00:00,2024-03-02 00:00:00"},
               {"detail", "like", "%<&>%"}};
  q.LimitInfo = {50, 3};
  q.Order = "desc";
  QueryRequest qBack;
  ASSERT_TRUE(Decode(Encode(q).value(), qBack));
  // The filter values contain characters that Encode escapes, so equality here shows the escapes
  // decode back to the original text.
  EXPECT_TRUE(same(qBack, q));

  QueryResponse page{0, "", {e, Entry{}}, 2};
  QueryResponse pageBack;
  ASSERT_TRUE(Decode(Encode(page).value(), pageBack));
  ASSERT_EQ(pageBack.Data.size(), 2u);
  EXPECT_TRUE(same(pageBack.Data[0], e));
  // Entry{} survives too: its zero Time prints as year 1 and parses back to Time{}.
  EXPECT_TRUE(same(pageBack.Data[1], Entry{}));
  EXPECT_EQ(pageBack.Total, 2);

  Response r{0, "ok", RotateConf{1, "02:00:00", Time{k20240301, 0, 0}, 3, "volumn", 30, 100, 5}};
  Response rBack;
  ASSERT_TRUE(Decode(Encode(r).value(), rBack));
  ASSERT_TRUE(rBack.Data);
  RotateConf want = *r.Data;
  want.LastRotate = Time{};  // not carried
  EXPECT_EQ(fields(*rBack.Data), fields(want));
}

}  // namespace
}  // namespace model
