/*
 * Renders Entry, QueryRequest and RotateConf values as text in three styles. The plain style shows
 * values only, the named style puts "Name:" before each value, and the literal style adds the type
 * name, ", " separators and quoted, escaped text. Each public Format function builds a Printer for
 * its style and hands it to the print overload for the type. That overload walks the fields in a
 * fixed order, and the Printer alone decides separators, names and quoting. FormatTime supplies
 * the text of every time field in all three styles.
 */
#include "model/format.hpp"

#include <cstdio>

#include "model/utf8.hpp"

namespace model {

namespace {

// The three forms differ only in how a record, a field and a text are written; one printer
// walks the fields and asks the style.
enum class Style { kPlain, kNamed, kLiteral };

// Text in double quotes with escapes, so that a literal form reads back unambiguously.
void appendQuoted(std::string& out, std::string_view text) {
  // Bytes are read unsigned so that the c >= 0x80 test and the \x escapes see 0x80 to 0xFF rather
  // than negative values.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  char buf[8];
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // A byte that starts a valid sequence copies the whole sequence untouched. A byte that
      // starts none (Utf8SeqLen gives 0) is written as \x with two hex digits, and the scan moves
      // on one byte, so each invalid byte stays visible.
      const size_t len = Utf8SeqLen(p + i, n - i);
      if (len == 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out.append(buf);
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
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
      case '\v':
        out.append("\\v");
        break;
      default:
        // Other control bytes and DEL have no short escape and become \x with two hex digits, so
        // byte 0x01 is written as \x01.
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

class Printer {
 public:
  explicit Printer(Style style) : style(style) {}

  // Opens a record: "{" or "model.Entry{".
  void open(std::string_view type) {
    // Only the literal style prefixes the type name. Resetting first keeps the record's first
    // field from getting a separator.
    if (style == Style::kLiteral) out.append(type);
    out.push_back('{');
    first = true;
  }
  void close() {
    out.push_back('}');
    // A closed record counts as a written field, so a field that follows a nested record or list
    // element still gets its separator.
    first = false;
  }
  // Starts a field: the separator, and the name where the style shows names.
  void field(std::string_view name) {
    // For Id 7 then Subject a, the named style gives Id:7 Subject:a and the literal style gives
    // Id:7, Subject:"a"; the plain style gives 7 a.
    if (!first) out.append(style == Style::kLiteral ? ", " : " ");
    first = false;
    if (style != Style::kPlain) out.append(name).push_back(':');
  }

  void integer(std::string_view name, int64_t v) {
    field(name);
    out.append(std::to_string(v));
  }
  void text(std::string_view name, std::string_view v) {
    field(name);
    if (style == Style::kLiteral)
      appendQuoted(out, v);
    else
      out.append(v);
  }
  void time(std::string_view name, const Time& v) {
    field(name);
    out.append(FormatTime(v));
  }

  // A list: "[a b]" in the plain forms, "[]model.Filter{a, b}" in the literal one.
  template <class T, class Fn>
  void list(std::string_view name, std::string_view elemType, const std::vector<T>& items,
            Fn each) {
    field(name);
    const bool literal = style == Style::kLiteral;
    if (literal) out.append("[]").append(elemType);
    out.push_back(literal ? '{' : '[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.append(literal ? ", " : " ");
      each(items[i]);
    }
    out.push_back(literal ? '}' : ']');
    first = false;
  }

  // Called once, after the print overload has finished the outermost record.
  std::string take() { return std::move(out); }

 private:
  Style style;
  std::string out;
  bool first = true;
};

void print(Printer& p, const Entry& v) {
  p.open("model.Entry");
  p.integer("Id", v.Id);
  p.text("Subject", v.Subject);
  p.text("SubjectAttr", v.SubjectAttr);
  p.text("Object", v.Object);
  p.text("ObjectAttr", v.ObjectAttr);
  p.text("Detail", v.Detail);
  p.integer("Result", v.Result);
  p.time("Time", v.Time);
  p.integer("Level", v.Level);
  p.integer("Type", v.Type);
  p.integer("Product", v.Product);
  p.integer("MType", v.MType);
  p.integer("SType", v.SType);
  p.text("Reserve", v.Reserve);
  p.close();
}

void print(Printer& p, const QueryRequest& v) {
  p.open("model.QueryRequest");
  p.list("Filters", "model.Filter", v.Filters, [&](const Filter& f) {
    p.open("model.Filter");
    p.text("Subject", f.Subject);
    p.text("Operate", f.Operate);
    p.text("Ojbect", f.Ojbect);
    p.close();
  });
  // LimitInfo is a nested record written as a field: field() adds the separator and name, then
  // open() starts the inner record so that Limit gets no separator.
  p.field("LimitInfo");
  p.open("model.Limitoffset");
  p.integer("Limit", v.LimitInfo.Limit);
  p.integer("Offset", v.LimitInfo.Offset);
  p.close();
  p.text("Order", v.Order);
  p.text("Sort", v.Sort);
  p.close();
}

void print(Printer& p, const RotateConf& v) {
  p.open("model.RotateConf");
  p.integer("RotateInterval", v.RotateInterval);
  p.text("RotateTime", v.RotateTime);
  p.time("LastRotate", v.LastRotate);
  p.integer("MaxBak", v.MaxBak);
  p.text("Strategy", v.Strategy);
  p.integer("Days", v.Days);
  p.integer("MaxCount", v.MaxCount);
  p.integer("Volumn", v.Volumn);
  p.close();
}

template <class T>
std::string render(const T& v, Style style) {
  Printer p(style);
  print(p, v);
  return p.take();
}

}  // namespace

std::string FormatTime(const Time& t) {
  const CivilTime c = t.Civil();
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.nsec != 0) {
    int32_t frac = c.nsec;
    int digits = 9;
    // Trailing zeros are dropped and the width shrinks with them while leading zeros stay. For
    // example, nsec 41300000 becomes 413 with 4 digits and prints as .0413. The loop always ends
    // because nsec is not zero on this path.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*d", digits, frac);
    out.append(buf, static_cast<size_t>(n));
  }
  // The offset is in seconds east of UTC: hours come from whole 3600s and minutes from the
  // remainder, so -19800 prints as -0530.
  const int32_t abs = t.offset < 0 ? -t.offset : t.offset;
  n = std::snprintf(buf, sizeof buf, "%c%02d%02d", t.offset < 0 ? '-' : '+', abs / 3600,
                    abs / 60 % 60);
  const std::string zone(buf, static_cast<size_t>(n));
  // The zone is written twice, numeric form then name. A zero offset is named UTC (+0000 UTC), and
  // any other offset repeats the numeric form (+0100 +0100).
  out.append(" ").append(zone).append(" ").append(t.offset == 0 ? "UTC" : zone);
  return out;
}

// Plain style: values only, inside braces, separated by blanks, with text unquoted.
std::string FormatV(const Entry& v) { return render(v, Style::kPlain); }
std::string FormatPlusV(const Entry& v) { return render(v, Style::kNamed); }
std::string FormatSharpV(const Entry& v) { return render(v, Style::kLiteral); }
std::string FormatV(const QueryRequest& v) { return render(v, Style::kPlain); }
std::string FormatPlusV(const QueryRequest& v) { return render(v, Style::kNamed); }
std::string FormatSharpV(const QueryRequest& v) { return render(v, Style::kLiteral); }
std::string FormatV(const RotateConf& v) { return render(v, Style::kPlain); }
std::string FormatPlusV(const RotateConf& v) { return render(v, Style::kNamed); }
std::string FormatSharpV(const RotateConf& v) { return render(v, Style::kLiteral); }

}  // namespace model
