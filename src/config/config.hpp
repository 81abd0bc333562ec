#pragma once
// Configuration: the process-wide key/value store (built-in defaults, overlaid by the TOML file,
// overlaid by run-time Set), and the typed settings read from it once at start-up.
// Keys are "section.key", matched without regard to letter case. Reads convert to the asked
// type; a value that does not convert reads as "", 0 or false.
// The store is written only during start-up; afterwards it is read without locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace config {

inline constexpr const char* kConfigDir = "/etc/qor/qorauditd/";
inline constexpr const char* kConfigName = "qorauditd";
inline constexpr const char* kConfigType = "toml";

// A stored value keeps the type it was given (TOML type, default or Set) until it is read.
struct Value {
  enum class Kind { kText, kInt, kFloat, kBool, kOther } kind = Kind::kText;
  std::string text;  // kText; TOML dates and times are kept as their text
  int64_t i = 0;     // kInt
  double f = 0;      // kFloat
  bool b = false;    // kBool
  // kOther (arrays) reads as "", 0 or false.
};

class Store {
 public:
  Store();  // installs the built-in defaults

  // Sets the name (forgetting a previously found file) and the format when not empty, adds
  // `dir` to the search path, finds the file (base name + json, toml, yaml, yml, properties,
  // props, prop, hcl, tfvars, dotenv, env, ini, then the bare name, in each directory in turn)
  // and reads it as TOML; a format other than toml is refused. Fails when no file is found or
  // it cannot be read or parsed, and then leaves the store as it was.
  util::Status Load(const std::string& dir, const std::string& name, const std::string& type);

  std::string GetString(const std::string& key) const;
  int64_t GetInt(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
  void Set(const std::string& key, int64_t value);

  // The file Load read, empty before.
  const std::string& UsedFile() const { return usedFile; }

 private:
  const Value* find(const std::string& key) const;

  std::map<std::string, Value> defaults, file, overrides;  // lower-case keys
  std::vector<std::string> searchPath;
  std::string name, type, usedFile;
};

// The process-wide store, created with the defaults before main runs.
Store& Global();

struct ServerSettings {
  std::string Address;     // server.address
  std::string Logfile;     // server.logfile
  std::string Loglevel;    // server.loglevel
  std::string AdminGroup;  // server.admin_group: group whose members may query; "" = none
  int64_t GoProcess = 800; // cache.goprocess: permits of the request server
};
struct DbSettings {
  std::string Type;    // db.type
  std::string Addr;    // db.addr
  std::string User;    // db.user
  std::string Passwd;  // db.passwd
};
struct CacheSettings {
  int64_t MaxCount = 2000;  // effective capacity of the cache queue (at least 2000)
  int64_t BatchSize = 1000;
  std::chrono::seconds Interval{10};
};
struct RotateSettings {
  std::chrono::minutes Interval{15};
};
struct SyslogSettings {
  bool Enable = false;
  std::string Network;
  std::string Addr;
};
struct Settings {
  ServerSettings Server;
  DbSettings Db;
  CacheSettings Cache;
  RotateSettings Rotate;
  SyslogSettings Syslog;
};

// Reads the typed settings. Refuses cache.goprocess, cache.interval or rotate.interval below 1
// and an empty server.address with an error naming the key. cache.maxcount is taken as stored
// (start-up raises it to 2000 in the store before calling this).
util::Result<Settings> ReadSettings(const Store& store);

}  // namespace config
