#include "stor/sqlitedb.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <vector>

#include "logger/logger.hpp"
#include "stor/leased.hpp"
#include "stor/insertsql.hpp"
#include "stor/sqlitetime.hpp"

namespace stor {

namespace {

using SqliteHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

constexpr int kBusyTimeoutMs = 5000;
// Prepared batch INSERTs kept per connection, by row count; the full batch is the one that
// matters, a few more cover the tick flushes of similar sizes.
constexpr size_t kCachedInserts = 4;

util::Error sqliteError(sqlite3* db, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += db ? sqlite3_errmsg(db) : "out of memory";
  return util::Error(std::move(msg));
}

// What a connection string asks of each connection.
struct OpenOptions {
  std::string filename;  // a path, or the whole "file:" URI
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
              SQLITE_OPEN_PRIVATECACHE;
  std::string journalMode;  // empty: leave the file's mode alone
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Splits the connection string. The part before the first "?" is the file, unless the string
// is a "file:" URI, which SQLite reads itself. Shared cache stays off whatever the string says:
// with it, connections of one process lock whole tables against each other and the busy timeout
// no longer applies, so a reader could fail a batch insert at once.
util::Result<OpenOptions> parseConnString(const std::string& conn) {
  OpenOptions o;
  auto q = conn.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(conn).substr(q + 1);
  bool uri = conn.rfind("file:", 0) == 0;
  std::string kept;  // URI parameters passed on to SQLite
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (key == "_journal_mode") {
      static const char* kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
      std::string m = upper(val);
      bool known = false;
      for (const char* k : kModes) known = known || m == k;
      if (!known) return util::Error("sqlite unsupported journal mode: " + std::string(val));
      o.journalMode = m;
      continue;
    }
    if (key == "cache") continue;  // shared cache is never enabled
    if (uri) {
      // SQLite acts on mode (and the other URI parameters) itself.
      if (!key.empty() && key.front() != '_') {
        if (!kept.empty()) kept += '&';
        kept += kv;
      }
      continue;
    }
    if (key == "mode") {
      int access;
      if (val == "ro") {
        access = SQLITE_OPEN_READONLY;
      } else if (val == "rw") {
        access = SQLITE_OPEN_READWRITE;
      } else if (val == "rwc") {
        access = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      } else {
        return util::Error("sqlite unsupported mode: " + std::string(val));
      }
      o.flags = access | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE;
    }
  }
  o.filename = conn.substr(0, q);
  if (uri) {
    if (!kept.empty()) o.filename += "?" + kept;
    o.flags |= SQLITE_OPEN_URI;
  }
  if (o.filename.empty() || o.filename == "file:")
    return util::Error("sqlite db addr names no database file");
  return o;
}

void bindEntry(sqlite3_stmt* st, int base, const model::Entry& e, std::string_view timeText) {
  // SQLITE_STATIC: the entry and the time text outlive the step.
  auto text = [&](int i, std::string_view s) {
    sqlite3_bind_text(st, base + i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  text(1, e.Subject);
  text(2, e.SubjectAttr);
  text(3, e.Object);
  text(4, e.ObjectAttr);
  text(5, e.Detail);
  sqlite3_bind_int64(st, base + 6, e.Result);
  text(7, timeText);
  sqlite3_bind_int64(st, base + 8, e.Level);
  sqlite3_bind_int64(st, base + 9, e.Type);
  sqlite3_bind_int64(st, base + 10, e.Product);
  sqlite3_bind_int64(st, base + 11, e.MType);
  sqlite3_bind_int64(st, base + 12, e.SType);
  text(13, e.Reserve);
}

}  // namespace

// One connection; used by one thread at a time (the pool hands it to one borrower).
class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(SqliteHandle h) : db(std::move(h)) {}

  util::Status Exec(std::string_view sql, std::span<const Param> params) override {
    auto st = prepare(sql);
    if (!st) return st.error();
    if (auto b = bind(st->get(), params); !b) return b;
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqliteError(db.get(), "");
    return {};
  }

  util::Status Query(std::string_view sql, std::span<const Param> params,
                     const std::function<util::Status(std::span<const Value>)>& onRow) override {
    auto st = prepare(sql);
    if (!st) return st.error();
    sqlite3_stmt* s = st->get();
    if (auto b = bind(s, params); !b) return b;
    int n = sqlite3_column_count(s);
    std::vector<bool> timeCol(n);
    for (int i = 0; i < n; ++i) {
      const char* decl = sqlite3_column_decltype(s, i);
      timeCol[i] = decl && IsSqliteTimeDecl(decl);
    }
    std::vector<Value> row(n);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) row[i] = column(s, i, timeCol[i]);
      if (auto r = onRow(row); !r) return r;
    }
    if (rc != SQLITE_DONE) return sqliteError(db.get(), "");
    return {};
  }

  // One multi-row INSERT of the whole batch, with a statement prepared once per row count.
  util::Status Insert(std::span<const model::EntryPtr> batch) {
    auto st = insertStmt(batch.size());
    if (!st) return st.error();
    sqlite3_stmt* s = *st;
    // One fixed slot per entry for its time text, reused from batch to batch.
    timeText.resize(batch.size() * kSqliteTimeTextMax);
    for (size_t i = 0; i < batch.size(); ++i) {
      char* slot = &timeText[i * kSqliteTimeTextMax];
      std::string_view time(slot, FormatSqliteTime(batch[i]->Time, slot));
      bindEntry(s, static_cast<int>(i) * kValuesPerEntry, *batch[i], time);
    }
    int rc = sqlite3_step(s);
    util::Status out;
    if (rc != SQLITE_DONE) out = sqliteError(db.get(), "");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);  // drop the pointers into the batch
    return out;
  }

  // Leaves the connection fit for the next borrower: no transaction left open.
  void Reset() {
    if (!sqlite3_get_autocommit(db.get())) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

  sqlite3* Handle() const { return db.get(); }

 private:
  util::Result<SqliteStmt> prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    SqliteStmt st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) return sqliteError(db.get(), "");
    if (!raw) return util::Error("sqlite empty statement");
    return st;
  }

  util::Status bind(sqlite3_stmt* s, std::span<const Param> params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(s))
      return util::Error("sqlite statement wants " + std::to_string(sqlite3_bind_parameter_count(s)) +
                         " parameters, got " + std::to_string(params.size()));
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(s, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(s, idx, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            } else {
              std::string t = SqliteTimeText(v);
              return sqlite3_bind_text(s, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return sqliteError(db.get(), "bind");
    }
    return {};
  }

  static Value column(sqlite3_stmt* s, int i, bool timeCol) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(s, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(s, i);
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        std::string text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
        if (timeCol) {
          // Text that is no known time form stays text; reading it as a time then fails.
          if (auto t = ParseSqliteTime(text)) return *t;
        }
        return text;
      }
    }
  }

  util::Result<sqlite3_stmt*> insertStmt(size_t rows) {
    if (auto it = inserts.find(rows); it != inserts.end()) return it->second.get();
    auto st = prepare(InsertStatement(rows));
    if (!st) return st.error();
    if (inserts.size() >= kCachedInserts) inserts.erase(inserts.begin());  // keep the larger ones
    return inserts.emplace(rows, std::move(*st)).first->second.get();
  }

  // Statements are declared after the handle so that they are finalized first.
  SqliteHandle db;
  std::map<size_t, SqliteStmt> inserts;
  std::vector<char> timeText;  // the time texts of the batch being inserted
};

struct SqliteDB::Pool {
  OpenOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<SqliteConn>> free;  // guarded by mu

  util::Result<std::unique_ptr<SqliteConn>> open() {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(options.filename.c_str(), &raw, options.flags, nullptr);
    SqliteHandle h(raw, &sqlite3_close_v2);
    if (rc != SQLITE_OK) return sqliteError(raw, "sqlite open " + options.filename);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (!options.journalMode.empty()) {
      // The mode is one of a fixed list, checked when the string was read.
      std::string sql = "PRAGMA journal_mode=" + options.journalMode;
      if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(raw, "sqlite set journal mode");
    }
    return std::make_unique<SqliteConn>(std::move(h));
  }

  util::Result<std::unique_ptr<SqliteConn>> take() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        auto c = std::move(free.back());
        free.pop_back();
        return c;
      }
    }
    return open();
  }

  void give(std::unique_ptr<SqliteConn> c) {
    c->Reset();
    std::lock_guard lock(mu);
    free.push_back(std::move(c));
  }
};

std::string SqliteConnString(std::string_view addr) {
  if (!addr.empty() && addr.back() == '?') return std::string(addr);
  return std::string(addr) + std::string(kSqliteSuffix);
}

SqliteDB::SqliteDB(std::unique_ptr<Pool> p, int64_t m) : pool(std::move(p)), maxBatch(m) {}
SqliteDB::~SqliteDB() = default;

util::Result<ConnLease> SqliteDB::Acquire() {
  auto c = pool->take();
  if (!c) return c.error();
  Pool* p = pool.get();
  return ConnLease(c->release(), [p](Conn* conn) {
    p->give(std::unique_ptr<SqliteConn>(static_cast<SqliteConn*>(conn)));
  });
}

util::Status SqliteDB::Insert(std::span<const model::EntryPtr> batch) {
  auto c = pool->take();
  if (!c) return ReportInsert(c.error());
  util::Status s = (*c)->Insert(batch);
  pool->give(std::move(*c));
  return ReportInsert(std::move(s));
}

util::Status SqliteDB::Ping() { return PingOn(Acquire()); }

util::Result<QueryResult> SqliteDB::Query(const model::QueryRequest& req) {
  return QueryOn(Acquire(), DriverName(), req);
}

util::Result<std::unique_ptr<SqliteDB>> NewSqliteDB(const std::string& addr) {
  if (addr.empty()) return util::Error("sqlite db addr is empty: set db.addr to the database file");
  std::string conn = SqliteConnString(addr);
  LOG_INFO("sqlite db addr: %s", conn.c_str());
  auto opts = parseConnString(conn);
  if (!opts) return opts.error();

  // The variable limit is a property of the library build; an in-memory database tells it
  // without touching the file.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle probe(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return sqliteError(raw, "sqlite open");
  int64_t maxRows = MaxRowsFor(sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1));

  auto pool = std::make_unique<SqliteDB::Pool>();
  pool->options = std::move(*opts);
  return std::unique_ptr<SqliteDB>(new SqliteDB(std::move(pool), maxRows));
}

}  // namespace stor
