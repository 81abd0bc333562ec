// qorauditctl write: builds one entry from the options and sends it through libqoraudit.
#include <qoraudit.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands.hpp"
#include "model/names.hpp"
#include "util/result.hpp"

namespace qorauditctl {
namespace {

constexpr char kWriteUsage[] =
    "usage: qorauditctl write [OPTIONS]\n"
    "\n"
    "Sends one audit entry to qorauditd at " QOR_AUDIT_SOCKET_PATH ". Texts longer than their\n"
    "field are refused; the daemon stamps the time of receipt.\n"
    "\n"
    "options (--name VALUE or --name=VALUE):\n"
    "  --subject TEXT        who acted (at most 64 bytes)\n"
    "  --subject-attr TEXT   attribute of the subject (at most 64 bytes)\n"
    "  --object TEXT         what was acted on (at most 2048 bytes)\n"
    "  --object-attr TEXT    attribute of the object (at most 64 bytes)\n"
    "  --detail TEXT         description of the event (at most 2048 bytes)\n"
    "  --result R            success, failed or a number (default success)\n"
    "  --level L             emergency, alert, critical, error, warning, notice, informational,\n"
    "                        debug or a number (default informational)\n"
    "  --type T              admlog, userlog, syslog or a number (default userlog)\n"
    "  --product N           numeric code (default 0)\n"
    "  --mtype N             numeric code (default 0)\n"
    "  --stype N             numeric code (default 0)\n"
    "  --reservation TEXT    reserved free text (at most 2048 bytes)\n"
    "  --help                show this text\n";

// One option: its name without the dashes and how it changes the entry. A setter fails
// with the text to show the user.
struct Option {
  // Matched exactly against the argument text after "--", up to any "=".
  std::string_view name;
  // Returns an error Status carrying the message for the user when the value is refused; the entry
  // changes only on success.
  std::function<util::Status(qor_audit_entry&, std::string_view)> set;
};

// A decimal number that fits the 32-bit fields; nothing else.
std::optional<int32_t> parseInt32(std::string_view s) {
  int32_t v = 0;
  // from_chars refuses a leading "+", whitespace and overflow, and the end check refuses trailing
  // text, so "2147483648" and "1e3" both fail.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <size_t N>
Option textOption(std::string_view name, char (qor_audit_entry::*field)[N]) {
  return {name, [name, field](qor_audit_entry& e, std::string_view v) -> util::Status {
            // N comes from the array type, so the limit always matches the field; a refused value
            // returns before the field is touched and leaves its earlier contents.
            if (v.size() > N)
              return util::Error(
                  fmt::format("--{} is {} bytes long, at most {} fit", name, v.size(), N));
            // A value that fills the field exactly goes without a terminator; the library
            // never reads past the field.
            std::memset(e.*field, 0, N);
            std::memcpy(e.*field, v.data(), v.size());
            return {};
          }};
}

// A number field that also takes a name from `byName`; `names` lists them for the error.
Option codeOption(std::string_view name, int32_t qor_audit_entry::*field,
                  std::optional<int64_t> (*byName)(std::string_view), std::string_view names) {
  return {name, [=](qor_audit_entry& e, std::string_view v) -> util::Status {
            // Names are tried first, then a decimal number; fields with a null byName take numbers
            // only.
            if (byName) {
              if (auto code = byName(v)) {
                // The name tables return int64_t, narrowed here to the 32-bit field.
                e.*field = static_cast<int32_t>(*code);
                return {};
              }
            }
            auto n = parseInt32(v);
            if (!n)
              return util::Error(fmt::format("bad --{} '{}': use {}", name, v, names));
            e.*field = *n;
            return {};
          }};
}

// parseArgs looks names up in this table; with a repeated name the last entry would win.
const Option kOptions[] = {
    textOption("subject", &qor_audit_entry::subject),
    textOption("subject-attr", &qor_audit_entry::subject_attr),
    textOption("object", &qor_audit_entry::object),
    textOption("object-attr", &qor_audit_entry::object_attr),
    textOption("detail", &qor_audit_entry::detail),
    codeOption("result", &qor_audit_entry::result, model::ResultByName,
               "success, failed or a number"),
    codeOption("level", &qor_audit_entry::level, model::LevelByName,
               "emergency, alert, critical, error, warning, notice, informational, debug or a "
               "number"),
    codeOption("type", &qor_audit_entry::type, model::TypeByKeyword,
               "admlog, userlog, syslog or a number"),
    codeOption("product", &qor_audit_entry::product, nullptr, "a number"),
    codeOption("mtype", &qor_audit_entry::mtype, nullptr, "a number"),
    codeOption("stype", &qor_audit_entry::stype, nullptr, "a number"),
    textOption("reservation", &qor_audit_entry::reservation),
};

// Fills `e` from the arguments. Sets *help when --help was given.
util::Status parseArgs(int argc, char** argv, qor_audit_entry& e, bool* help) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    // --help stops parsing at once, so options after it are not checked, and the caller prints
    // help instead of sending.
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return {};
    }
    if (arg.substr(0, 2) != "--") return util::Error(fmt::format("unexpected argument '{}'", arg));
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    // Only the first "=" splits, so --detail=a=b sets detail to "a=b", and --detail= sets it
    // empty.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions)
      if (o.name == name) opt = &o;
    if (!opt) return util::Error(fmt::format("unknown option '--{}'", name));
    if (!value) {
      // Without "=", the next argument is the value even when it begins with "--": --subject
      // --level stores "--level" as the subject.
      if (i + 1 == argc) return util::Error(fmt::format("option --{} needs a value", name));
      value = argv[++i];
    }
    // A later option overwrites an earlier one for the same field; the first refused value stops
    // parsing.
    if (auto r = opt->set(e, *value); !r) return r;
  }
  return {};
}

}  // namespace

int RunWrite(int argc, char** argv) {
  // Zeroed first, so unset texts are empty and product, mtype and stype default to 0.
  qor_audit_entry e{};
  e.result = 0;  // success
  e.level = 6;   // informational
  e.type = 2;    // user log
  bool help = false;
  if (auto r = parseArgs(argc, argv, e, &help); !r) {
    std::fprintf(stderr, "qorauditctl: %s\nRun 'qorauditctl write --help' for the options.\n",
                 r.error().msg.c_str());
    // A parse error exits with 2, the usage-error status, before anything is sent.
    return 2;
  }
  if (help) {
    std::fputs(kWriteUsage, stdout);
    return 0;
  }

  // Results other than 0 and QOR_AUDIT_ENOSOCKET are treated as errno values and named with
  // strerror below.
  int32_t rc = qor_audit_write(nullptr, &e);
  switch (rc) {
    case 0:
      return 0;
    case QOR_AUDIT_ENOSOCKET:
      std::fprintf(stderr, "qorauditctl: cannot create a socket\n");
      return 1;
    case EMSGSIZE:
      std::fprintf(stderr,
                   "qorauditctl: the entry is too long to send: its JSON text exceeds 16379 "
                   "bytes\n");
      return 1;
    case ENOMEM:
      std::fprintf(stderr, "qorauditctl: cannot build the entry: %s\n", std::strerror(rc));
      return 1;
    // Any other errno is reported as the daemon being unreachable at its socket path, exit status
    // 1.
    default:
      std::fprintf(stderr, "qorauditctl: cannot reach qorauditd at %s: %s\n",
                   QOR_AUDIT_SOCKET_PATH, std::strerror(rc));
      return 1;
  }
}

}  // namespace qorauditctl
