// qorauditctl init-db: creates the audit tables (and on MySQL the database) that the daemon
// expects, on the engine its configuration names. Safe to run again.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "config/config.hpp"
#include "stor/mysqldb.hpp"
#include "stor/schema.hpp"
#include "stor/sqlitedb.hpp"

namespace qorauditctl {

namespace {

void initDbUsage(FILE* out) {
  std::fprintf(out,
               "usage: qorauditctl init-db [--config FILE]\n\n"
               "Creates tbl_audit_log and tbl_rotate_conf (and on MySQL the database audit) when\n"
               "missing, and seeds the rotation settings into an empty tbl_rotate_conf.\n\n"
               "  --config FILE  the daemon's configuration (default %s%s.%s)\n",
               config::kConfigDir, config::kConfigName, config::kConfigType);
}

// The directory part of a SQLite address ("" when it has none or is a URI).
std::string sqliteDir(const std::string& addr) {
  if (addr.rfind("file:", 0) == 0) return "";
  std::string file = addr.substr(0, addr.find('?'));
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : file.substr(0, slash);
}

util::Result<std::vector<std::string>> initSqlite(const config::DbSettings& db) {
  // The operator chose the path: a missing directory is an error, not something to create.
  if (std::string dir = sqliteDir(db.Addr); !dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return util::Error("sqlite database directory " + dir + " does not exist");
  }
  auto sdb = stor::NewSqliteDB(db.Addr);
  if (!sdb) return sdb.error();
  auto conn = (*sdb)->Acquire();
  if (!conn) return conn.error();
  return stor::CreateSchema(**conn, stor::Engine::kSqlite);
}

util::Result<std::vector<std::string>> initMysql(const config::DbSettings& db) {
  // No default database: it may not exist yet.
  auto conn = stor::ConnectMysql(db.User, db.Passwd, db.Addr, "");
  if (!conn) return util::Wrap("connect to mysql at " + (db.Addr.empty() ? "127.0.0.1:3306" : db.Addr) + " err: ",
                               conn.error());
  return stor::CreateSchema(**conn, stor::Engine::kMysql);
}

}  // namespace

int RunInitDb(int argc, char** argv) {
  std::string file = std::string(config::kConfigDir) + config::kConfigName + "." + config::kConfigType;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      initDbUsage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
      file = argv[++i];
      continue;
    }
    initDbUsage(stderr);
    return 2;
  }

  // The store finds "<name>.toml" (and the other extensions) in a directory, or the bare name.
  auto slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "./" : file.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.size() > 5 && name.ends_with(".toml")) name.resize(name.size() - 5);
  config::Store store;
  if (auto s = store.Load(dir, name, config::kConfigType); !s) {
    std::fprintf(stderr, "qorauditctl: load config %s err: %s\n", file.c_str(), s.error().msg.c_str());
    return 1;
  }
  auto settings = config::ReadSettings(store);
  if (!settings) {
    std::fprintf(stderr, "qorauditctl: read config %s err: %s\n", store.UsedFile().c_str(),
                 settings.error().msg.c_str());
    return 1;
  }
  const config::DbSettings& db = settings->Db;

  util::Result<std::vector<std::string>> done = util::Error("unsupported database type: " + db.Type);
  if (db.Type == "sqlite" || db.Type == "sqlite3") {
    done = initSqlite(db);
  } else if (db.Type == "mysql") {
    done = initMysql(db);
  }
  if (!done) {
    std::fprintf(stderr, "qorauditctl: init-db err: %s\n", done.error().msg.c_str());
    return 1;
  }
  for (const auto& line : *done) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace qorauditctl
