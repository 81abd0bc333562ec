/*
 * Holds the daemon's settings in three maps of `Value`: `overrides` filled by Set, `file` filled
 * by Load, and `defaults` filled from kKeys when the Store is built. Every lookup lowercases the
 * key and takes the first map that has it, in that order. Load finds one file in the search
 * directories, accepts only the TOML format, and flattens its tables into dotted lowercase keys.
 * The Get functions convert between kinds and fall back to "", 0 or false. ReadSettings then
 * checks the values and copies them into a typed Settings.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>
#include <toml++/toml.h>

#include "util/fd.hpp"

namespace config {
namespace {

using Kind = Value::Kind;

// Every key the daemon knows, with the type it is read in and its built-in default.
// db.passwd has no default: it must come from the file.
struct KeyDef {
  const char* key;
  Kind kind;
  const char* text;  // default of a text key; nullptr: no default
  int64_t number;    // default of an integer or boolean key
};
// A text key with a nullptr default gets no entry in `defaults`, so it reads as "" until the file
// or Set supplies it. Integer and boolean keys take their default from `number`.
constexpr KeyDef kKeys[] = {
    {"server.listen", Kind::kText, "0.0.0.0:10109", 0},
    {"server.address", Kind::kText, "", 0},
    {"server.logfile", Kind::kText, "/var/log/qoraudit.log", 0},
    {"server.loglevel", Kind::kText, "info", 0},
    {"server.admin_group", Kind::kText, "", 0},
    {"db.type", Kind::kText, "mysql", 0},
    {"db.addr", Kind::kText, "127.0.0.1:3306", 0},
    {"db.user", Kind::kText, "qor", 0},
    {"db.passwd", Kind::kText, nullptr, 0},
    {"cache.interval", Kind::kInt, nullptr, 10},
    {"cache.maxcount", Kind::kInt, nullptr, 1000},
    {"cache.batch_size", Kind::kInt, nullptr, 1000},
    {"cache.goprocess", Kind::kInt, nullptr, 800},
    {"rotate.interval", Kind::kInt, nullptr, 15},
    {"syslog.enable", Kind::kBool, nullptr, 0},
    {"syslog.network", Kind::kText, "", 0},
    {"syslog.addr", Kind::kText, "", 0},
};

// Extensions tried after the base name, in this order; then the bare name.
constexpr const char* kExtensions[] = {"json", "toml",  "yaml", "yml",    "properties", "props",
                                       "prop", "hcl",   "tfvars", "dotenv", "env",      "ini"};

// Keys are lowercased both when stored and when looked up, so "Cache.MaxCount" in the file matches
// "cache.maxcount". The cast to unsigned char keeps bytes above 127 valid input for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

Value textValue(std::string s) {
  Value v;
  v.text = std::move(s);
  return v;
}

Value intValue(int64_t i) {
  Value v;
  v.kind = Kind::kInt;
  v.i = i;
  return v;
}

// A regular file (or anything but a directory) at `path`.
bool isFile(const std::string& path) {
  // stat follows symbolic links, and sockets or devices also pass because only directories are
  // rejected.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Reads the whole file in 8 KiB pieces and retries a read cut short by EINTR. An empty file yields
// "".
util::Result<std::string> readFile(const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::ErrnoError("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Date and time values become their TOML text. Arrays become kOther, which every Get reads as "",
// 0 or false.
Value fromNode(const toml::node& node) {
  Value v;
  if (auto s = node.as_string()) {
    v.text = s->get();
  } else if (auto i = node.as_integer()) {
    v.kind = Kind::kInt;
    v.i = i->get();
  } else if (auto f = node.as_floating_point()) {
    v.kind = Kind::kFloat;
    v.f = f->get();
  } else if (auto b = node.as_boolean()) {
    v.kind = Kind::kBool;
    v.b = b->get();
  } else if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream os;
    node.visit([&](const auto& n) { os << n; });
    v.text = os.str();
  } else {
    v.kind = Kind::kOther;  // arrays
  }
  return v;
}

// Nested tables become dotted keys: [server] address = "x" is "server.address".
void flatten(const toml::table& table, const std::string& prefix, std::map<std::string, Value>& out) {
  // Two keys that differ only in case end up under one entry, and the later assignment overwrites
  // the earlier.
  for (const auto& [k, node] : table) {
    std::string key = prefix + lower(k.str());
    if (const toml::table* sub = node.as_table())
      flatten(*sub, key + ".", out);
    else
      out[key] = fromNode(node);
  }
}

// Fixed notation prints 2.5 as "2.5" and 1e20 in full. 400 bytes hold the widest double, which has
// 309 integer digits.
std::string floatText(double f) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// Decimal text with an optional sign; anything else (or out of range) is not a number.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars does not accept a leading '+', so one is removed first. "+" alone, " 12", "12x" and
  // values outside int64 all fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Store::Store() : name(kConfigName) {
  for (const KeyDef& def : kKeys) {
    switch (def.kind) {
      case Kind::kText:
        if (def.text != nullptr) defaults[def.key] = textValue(def.text);
        break;
      case Kind::kInt:
        defaults[def.key] = intValue(def.number);
        break;
      case Kind::kBool: {
        Value v;
        v.kind = Kind::kBool;
        v.b = def.number != 0;
        defaults[def.key] = v;
        break;
      }
      case Kind::kFloat:
      case Kind::kOther:
        break;
    }
  }
}

// An empty name, type or dir keeps the earlier one. A new name clears `usedFile`, so the search
// runs again. Otherwise a later Load reads the same path it found before.
util::Status Store::Load(const std::string& dir, const std::string& name, const std::string& type) {
  if (!name.empty()) {
    this->name = name;
    usedFile.clear();
  }
  if (!type.empty()) this->type = type;
  if (!dir.empty() && std::find(searchPath.begin(), searchPath.end(), dir) == searchPath.end())
    searchPath.push_back(dir);

  std::string path = usedFile;
  std::string ext;
  // The first directory in `searchPath` order wins. Within it the extensions are tried in list
  // order. The bare name counts only when a type is set. For example, name "qorauditd" tries
  // "qorauditd.json" and then "qorauditd.toml".
  for (size_t d = 0; path.empty() && d < searchPath.size(); ++d) {
    std::string base = searchPath[d];
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base += this->name;
    for (const char* e : kExtensions) {
      if (isFile(base + "." + e)) {
        path = base + "." + e;
        ext = e;
        break;
      }
    }
    if (path.empty() && !this->type.empty() && isFile(base)) path = base;
  }
  if (path.empty()) {
    std::string dirs;
    for (const auto& d : searchPath) dirs += (dirs.empty() ? "" : " ") + d;
    return util::Error("config file \"" + this->name + "\" not found in [" + dirs + "]");
  }
  if (ext.empty()) {
    // The extension is taken only from a dot after the last slash, so "/etc/a.d/qorauditd" gives
    // none.
    auto dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) ext = path.substr(dot + 1);
  }

  // The configured format wins over the extension of the file found.
  std::string format = lower(this->type.empty() ? ext : this->type);
  // A file found as "qorauditd.json" with no type set is rejected as "json". With type "toml" set,
  // the same file is parsed as TOML.
  if (format != "toml") return util::Error("unsupported config type \"" + format + "\"");

  // On any error the `file` map keeps its earlier contents. It is replaced only after a full
  // parse.
  auto data = readFile(path);
  if (!data) return data.error();
  std::map<std::string, Value> parsed;
  try {
    toml::table table = toml::parse(*data, path);
    flatten(table, "", parsed);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return util::Error("parse " + path + ": " + std::string(e.description()) + " (line " +
                       std::to_string(at.line) + ", column " + std::to_string(at.column) + ")");
  }
  file = std::move(parsed);
  usedFile = path;
  return {};
}

const Value* Store::find(const std::string& key) const {
  std::string k = lower(key);
  // For example, Set("cache.maxcount", 2000) beats a file value of 500, which in turn beats the
  // default of 1000.
  for (const auto* layer : {&overrides, &file, &defaults}) {
    if (auto it = layer->find(k); it != layer->end()) return &it->second;
  }
  return nullptr;
}

std::string Store::GetString(const std::string& key) const {
  const Value* v = find(key);
  if (v == nullptr) return "";
  switch (v->kind) {
    case Kind::kText: return v->text;
    case Kind::kInt: return std::to_string(v->i);
    case Kind::kFloat: return floatText(v->f);
    case Kind::kBool: return v->b ? "true" : "false";
    case Kind::kOther: return "";
  }
  return "";
}

int64_t Store::GetInt(const std::string& key) const {
  const Value* v = find(key);
  if (v == nullptr) return 0;
  switch (v->kind) {
    case Kind::kText: {
      int64_t n = 0;
      // Text is read as a decimal number: "42" gives 42, while "42s" or "" gives 0.
      return parseInt(v->text, n) ? n : 0;
    }
    case Kind::kInt: return v->i;
    case Kind::kFloat:
      // Truncated toward zero; a value no integer can hold reads as 0.
      if (!std::isfinite(v->f) || std::fabs(v->f) >= 9.2e18) return 0;
      return static_cast<int64_t>(v->f);
    case Kind::kBool: return v->b ? 1 : 0;
    case Kind::kOther: return 0;
  }
  return 0;
}

bool Store::GetBool(const std::string& key) const {
  const Value* v = find(key);
  if (v == nullptr) return false;
  switch (v->kind) {
    case Kind::kText: {
      // Only these spellings are true; "yes" or "on" read as false.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      for (auto t : kTrue)
        if (v->text == t) return true;
      return false;  // "0", "f", "false", ... and anything unreadable
    }
    case Kind::kInt: return v->i != 0;
    case Kind::kFloat: return v->f != 0;
    case Kind::kBool: return v->b;
    case Kind::kOther: return false;
  }
  return false;
}

// Overrides outlive later Load calls, since Load replaces only the `file` map.
void Store::Set(const std::string& key, const std::string& value) {
  overrides[lower(key)] = textValue(value);
}

void Store::Set(const std::string& key, int64_t value) { overrides[lower(key)] = intValue(value); }

// Built on the first call; C++ runs the initialization of a function-local static only once, even
// across threads.
Store& Global() {
  static Store store;
  return store;
}

namespace {

// An integer setting that drives a permit pool or a timer: zero or less would stall it.
util::Result<int64_t> positive(const Store& store, const char* key) {
  // The message shows the text as written. For example, cache.interval = "10s" reads as 0 and is
  // reported as "10s".
  int64_t n = store.GetInt(key);
  if (n < 1)
    return util::Error(std::string("invalid ") + key + " \"" + store.GetString(key) +
                       "\": must be an integer of at least 1");
  return n;
}

}  // namespace

// Returns the first failing check, in this order: server.address, cache.goprocess, cache.interval,
// rotate.interval. cache.maxcount and cache.batch_size are copied without a check.
util::Result<Settings> ReadSettings(const Store& store) {
  Settings s;
  s.Server.Address = store.GetString("server.address");
  // server.address defaults to "", so it must come from the file or from Set.
  if (s.Server.Address.empty())
    return util::Error("invalid server.address \"\": must name the socket path");
  s.Server.Logfile = store.GetString("server.logfile");
  s.Server.Loglevel = store.GetString("server.loglevel");
  s.Server.AdminGroup = store.GetString("server.admin_group");
  auto goprocess = positive(store, "cache.goprocess");
  if (!goprocess) return goprocess.error();
  s.Server.GoProcess = *goprocess;

  s.Db.Type = store.GetString("db.type");
  s.Db.Addr = store.GetString("db.addr");
  s.Db.User = store.GetString("db.user");
  s.Db.Passwd = store.GetString("db.passwd");

  auto cacheInterval = positive(store, "cache.interval");
  if (!cacheInterval) return cacheInterval.error();
  s.Cache.Interval = std::chrono::seconds(*cacheInterval);
  s.Cache.MaxCount = store.GetInt("cache.maxcount");
  s.Cache.BatchSize = store.GetInt("cache.batch_size");

  auto rotateInterval = positive(store, "rotate.interval");
  if (!rotateInterval) return rotateInterval.error();
  // Counted in minutes, while cache.interval is counted in seconds: the default rotate.interval of
  // 15 gives 15 minutes.
  s.Rotate.Interval = std::chrono::minutes(*rotateInterval);

  s.Syslog.Enable = store.GetBool("syslog.enable");
  s.Syslog.Network = store.GetString("syslog.network");
  s.Syslog.Addr = store.GetString("syslog.addr");
  return s;
}

}  // namespace config
