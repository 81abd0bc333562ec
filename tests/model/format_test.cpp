/*
 * Checks the text forms of the model types: FormatTime, and for Entry, QueryRequest and RotateConf
 * three forms each. FormatV prints values only, FormatPlusV adds field names, and FormatSharpV
 * adds the type name, quoted strings and commas. A Time is built from epoch seconds, nanoseconds
 * and a UTC offset in seconds, and k20240301 fixes one instant so that each expected string can be
 * traced by hand.
 */
#include "model/format.hpp"

#include <gtest/gtest.h>

namespace model {
namespace {

constexpr int64_t k20240301 = 1709251509;  // 2024-03-01T00:05:09Z

// Trailing zeros of the nanoseconds are trimmed and a zero fraction is left out, so 123456700
// gives .1234567. A zero offset prints "UTC" as the zone, while others repeat the number. The
// -12600 s offset moves 00:05:09 back to 2024-02-29 20:35:09. A default Time prints as the year-1
// zero instant.
TEST(FormatTime, Forms) {
  struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time{k20240301, 123456700, 28800}, "2024-03-01 08:05:09.1234567 +0800 +0800"},
      {Time{k20240301, 0, 0}, "2024-03-01 00:05:09 +0000 UTC"},
      {Time{k20240301, 5, -(3 * 3600 + 30 * 60)}, "2024-02-29 20:35:09.000000005 -0330 -0330"},
      {Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(FormatRecords, Entry) {
  // Values are given in field order, which is also the order every form prints them.
  const Entry full{
      7,  "root", "sa", "/etc/passwd", "oa", "d", 1, Time{k20240301, 123456700, 28800}, 4, 2, 11,
      12, 13,     "r"};
  EXPECT_EQ(
      FormatV(full),
      "{7 root sa /etc/passwd oa d 1 2024-03-01 08:05:09.1234567 +0800 +0800 4 2 11 12 13 r}");
  EXPECT_EQ(FormatPlusV(full),
            "{Id:7 Subject:root SubjectAttr:sa Object:/etc/passwd ObjectAttr:oa Detail:d Result:1 "
            "Time:2024-03-01 08:05:09.1234567 +0800 +0800 Level:4 Type:2 Product:11 MType:12 "
            "SType:13 Reserve:r}");
  EXPECT_EQ(FormatSharpV(full),
            "model.Entry{Id:7, Subject:\"root\", SubjectAttr:\"sa\", Object:\"/etc/passwd\", "
            "ObjectAttr:\"oa\", "
            "Detail:\"d\", Result:1, Time:2024-03-01 08:05:09.1234567 +0800 +0800, Level:4, "
            "Type:2, Product:11, "
            "MType:12, SType:13, Reserve:\"r\"}");

  // Empty text still takes its place between the blanks.
  EXPECT_EQ(FormatV(Entry{}), "{0      0 0001-01-01 00:00:00 +0000 UTC 0 0 0 0 0 }");
}

TEST(FormatRecords, LiteralFormQuotesText) {
  Entry e;
  // Covers a quote, a backslash, a newline, control bytes, an invalid byte 0xff and a valid
  // multibyte character.
  e.Subject = "a\"b\\c\n\x01\x7f\xff管";
  const std::string got = FormatSharpV(e);
  // In the literal form the quote and backslash are escaped, newline uses \n, and 0x01, 0x7f and
  // 0xff become hex escapes. The valid UTF-8 character stays as it is.
  EXPECT_NE(got.find(R"(Subject:"a\"b\\c\n\x01\x7f\xff管", )"), std::string::npos) << got;
  // The plain forms print text as it is.
  EXPECT_NE(FormatV(e).find("{0 a\"b\\c\n\x01\x7f\xff管 "), std::string::npos);
}

TEST(FormatRecords, QueryRequest) {
  QueryRequest q;
  q.Filters = {{"level", "=", "3"}, {"type", "in", "admlog"}};
  q.LimitInfo = {10, 1};
  q.Sort = "id";
  // The empty Order still takes its place, leaving two blanks between the limit and the sort.
  EXPECT_EQ(FormatV(q), "{[{level = 3} {type in admlog}] {10 1}  id}");
  EXPECT_EQ(FormatPlusV(q),
            "{Filters:[{Subject:level Operate:= Ojbect:3} {Subject:type Operate:in Ojbect:admlog}] "
            "LimitInfo:{Limit:10 Offset:1} Order: Sort:id}");
  EXPECT_EQ(FormatSharpV(q),
            "model.QueryRequest{Filters:[]model.Filter{model.Filter{Subject:\"level\", "
            "Operate:\"=\", Ojbect:\"3\"}, "
            "model.Filter{Subject:\"type\", Operate:\"in\", Ojbect:\"admlog\"}}, "
            "LimitInfo:model.Limitoffset{Limit:10, Offset:1}, Order:\"\", Sort:\"id\"}");

  const QueryRequest empty;
  // An empty filter list prints as [] rather than being left out.
  EXPECT_EQ(FormatV(empty), "{[] {0 0}  }");
  EXPECT_EQ(FormatPlusV(empty), "{Filters:[] LimitInfo:{Limit:0 Offset:0} Order: Sort:}");
  EXPECT_EQ(FormatSharpV(empty),
            "model.QueryRequest{Filters:[]model.Filter{}, LimitInfo:model.Limitoffset{Limit:0, "
            "Offset:0}, "
            "Order:\"\", Sort:\"\"}");
}

TEST(FormatRecords, RotateConf) {
  // The zero LastRotate prints exactly like a default Time.
  const RotateConf rc{1, "02:00:00", Time{}, 3, "days", 30, 100, 5};
  EXPECT_EQ(FormatV(rc), "{1 02:00:00 0001-01-01 00:00:00 +0000 UTC 3 days 30 100 5}");
  EXPECT_EQ(
      FormatPlusV(rc),
      "{RotateInterval:1 RotateTime:02:00:00 LastRotate:0001-01-01 00:00:00 +0000 UTC MaxBak:3 "
      "Strategy:days Days:30 MaxCount:100 Volumn:5}");
  EXPECT_EQ(FormatSharpV(rc),
            "model.RotateConf{RotateInterval:1, RotateTime:\"02:00:00\", LastRotate:0001-01-01 "
            "00:00:00 +0000 UTC, "
            "MaxBak:3, Strategy:\"days\", Days:30, MaxCount:100, Volumn:5}");
}

}  // namespace
}  // namespace model
