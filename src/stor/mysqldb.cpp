/*
 * Implements the MySQL back end: a pool hands out MysqlConn objects, each wrapping one client
 * handle, and takes them back through the lease's deleter or directly in Insert. MysqlConn
 * prepares a new statement for every Exec and Query and binds Param variants into MYSQL_BIND
 * arrays. The values those arrays point to live in BindBuffers or in the caller's data until
 * execution. Results are buffered on the client and fetched into Value rows. Batch inserts reuse
 * statements cached per row count. A connection-class failure marks a connection broken, and the
 * pool closes it when it comes back; take also drops idle ones that are expired or whose socket is
 * readable.
 */
#include "stor/mysqldb.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "stor/leased.hpp"
#include "stor/insertsql.hpp"

namespace stor {

namespace {

using MysqlHandle = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;
using Clock = std::chrono::steady_clock;

// The pool always connects to this database; ConnectMysql takes its database from the caller
// instead.
constexpr const char* kDatabase = "audit";
constexpr unsigned kDefaultPort = 3306;
// The most insert statements one connection keeps prepared, one per distinct row count.
constexpr size_t kCachedInserts = 4;

// Errors after which the connection's state is unknown or gone: it must not be used again.
bool isConnectionError(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// The client's text for the last failure; it never contains the password.
util::Error mysqlError(MYSQL* db) { return util::Error(mysql_error(db)); }
util::Error stmtError(MYSQL_STMT* st) { return util::Error(mysql_stmt_error(st)); }

// Fractional seconds are truncated to microseconds: nsec 123456789 gives second_part 123456.
MYSQL_TIME toMysqlTime(const model::Time& t) {
  // The column holds UTC wall-clock time.
  model::CivilTime c = t.UTC().Civil();
  MYSQL_TIME m;
  // Zeroing first leaves neg and any field not assigned below cleared.
  std::memset(&m, 0, sizeof m);
  m.year = static_cast<unsigned>(c.year);
  m.month = static_cast<unsigned>(c.month);
  m.day = static_cast<unsigned>(c.day);
  m.hour = static_cast<unsigned>(c.hour);
  m.minute = static_cast<unsigned>(c.minute);
  m.second = static_cast<unsigned>(c.second);
  m.second_part = static_cast<unsigned long>(c.nsec / 1000);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// The all-zero check matches what kZeroDate stores. Microseconds scale back to nanoseconds, so
// second_part 123456 gives nsec 123456000.
model::Time fromMysqlTime(const MYSQL_TIME& m) {
  if (m.year == 0 && m.month == 0 && m.day == 0 && m.hour == 0 && m.minute == 0 &&
      m.second == 0 && m.second_part == 0)
    return model::Time{};  // the zero date reads as the zero time
  model::CivilTime c;
  c.year = m.year;
  c.month = static_cast<int>(m.month);
  c.day = static_cast<int>(m.day);
  c.hour = static_cast<int>(m.hour);
  c.minute = static_cast<int>(m.minute);
  c.second = static_cast<int>(m.second);
  c.nsec = static_cast<int32_t>(m.second_part * 1000);
  return model::Time::FromCivil(c).UTC();
}

// Bound as text in place of a zero model::Time, so reading it back hits the all-zero case in
// fromMysqlTime.
constexpr std::string_view kZeroDate = "0000-00-00";

// Storage for the values a bind array points into; lives until the statement has run.
struct BindBuffers {
  // Deques, because emplace_back never moves existing elements, so addresses stored in earlier
  // binds stay valid as more values are added.
  std::deque<MYSQL_TIME> times;
  std::deque<unsigned long> lengths;
};

// Points straight at the caller's characters, so `s` must outlive execution; only the length is
// stored in `buf`.
void bindText(MYSQL_BIND& b, BindBuffers& buf, std::string_view s) {
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  b.length = &buf.lengths.emplace_back(s.size());
}

// Takes a reference: the bind keeps the address of `v`, which must stay alive until the statement
// has run.
void bindInt(MYSQL_BIND& b, const int64_t& v) {
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = const_cast<int64_t*>(&v);
}

// A zero time is sent as the text kZeroDate; any other time is converted to UTC civil fields held
// in `buf`.
void bindTime(MYSQL_BIND& b, BindBuffers& buf, const model::Time& t) {
  if (t.IsZero()) {
    bindText(b, buf, kZeroDate);
    return;
  }
  b.buffer_type = MYSQL_TYPE_DATETIME;
  b.buffer = &buf.times.emplace_back(toMysqlTime(t));
}

}  // namespace

// One server connection; used by one thread at a time.
class MysqlConn final : public Conn {
 public:
  // born is the creation time; the pool's MaxLifetime check measures from it, not from the last
  // use.
  MysqlConn(MysqlHandle h) : db(std::move(h)), born(Clock::now()) {}

  util::Status Exec(std::string_view sql, std::span<const Param> params) override {
    // Exec is run without a row callback, so no result set is read.
    return run(sql, params, nullptr);
  }

  util::Status Query(std::string_view sql, std::span<const Param> params,
                     const std::function<util::Status(std::span<const Value>)>& onRow) override {
    return run(sql, params, &onRow);
  }

  // Binds kValuesPerEntry values per entry, in column order, into one flat array: entry i uses
  // binds[i*13] to binds[i*13+12]. For example, 3 entries fill 39 binds against the cached
  // three-row statement. Text binds point into the entries, so the batch must stay alive until
  // this returns.
  util::Status Insert(std::span<const model::EntryPtr> batch) {
    auto st = insertStmt(batch.size());
    if (!st) return st.error();
    MYSQL_STMT* s = *st;
    std::vector<MYSQL_BIND> binds(batch.size() * kValuesPerEntry);
    // Zeroing first leaves pointers the helpers do not set, such as is_null, null.
    std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    BindBuffers buf;
    for (size_t i = 0; i < batch.size(); ++i) {
      const model::Entry& e = *batch[i];
      MYSQL_BIND* b = &binds[i * kValuesPerEntry];
      bindText(b[0], buf, e.Subject);
      bindText(b[1], buf, e.SubjectAttr);
      bindText(b[2], buf, e.Object);
      bindText(b[3], buf, e.ObjectAttr);
      bindText(b[4], buf, e.Detail);
      bindInt(b[5], e.Result);
      bindTime(b[6], buf, e.Time);
      bindInt(b[7], e.Level);
      bindInt(b[8], e.Type);
      bindInt(b[9], e.Product);
      bindInt(b[10], e.MType);
      bindInt(b[11], e.SType);
      bindText(b[12], buf, e.Reserve);
    }
    // Binding is redone on every call because the cached statement is reused across batches. A
    // connection-class failure marks this connection broken.
    if (mysql_stmt_bind_param(s, binds.data()) || mysql_stmt_execute(s)) return stmtFailed(s);
    return {};
  }

  // An idle connection whose socket is readable has been closed or killed by the server: an
  // idle connection has nothing to read otherwise.
  bool LooksAlive() const {
    // A zero timeout makes this a non-blocking check. A negative descriptor means there is no
    // socket, so the connection counts as dead.
    pollfd p{static_cast<int>(mysql_get_socket(db.get())), POLLIN, 0};
    if (p.fd < 0) return false;
    return ::poll(&p, 1, 0) == 0;
  }
  bool Broken() const { return broken; }
  Clock::time_point Born() const { return born; }

 private:
  // Only connection-class codes mark the connection broken; other statement errors leave it
  // reusable.
  util::Error stmtFailed(MYSQL_STMT* s) {
    if (isConnectionError(mysql_stmt_errno(s))) broken = true;
    return stmtError(s);
  }

  util::Result<MysqlStmt> prepare(std::string_view sql) {
    // The statement is closed when the returned handle is destroyed. Init failure leaves no
    // statement to ask for an error, so the text comes from the handle and the connection is not
    // reused.
    MysqlStmt st(mysql_stmt_init(db.get()), &mysql_stmt_close);
    if (!st) {
      broken = true;
      return mysqlError(db.get());
    }
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size())) return stmtFailed(st.get());
    return st;
  }

  util::Result<MYSQL_STMT*> insertStmt(size_t rows) {
    // A cached statement for this row count is reused without preparing again.
    if (auto it = inserts.find(rows); it != inserts.end()) return it->second.get();
    auto st = prepare(InsertStatement(rows));
    if (!st) return st.error();
    // std::map orders by row count, so begin() is the smallest. With {1,10,50,100} cached,
    // preparing 7 drops 1.
    if (inserts.size() >= kCachedInserts) inserts.erase(inserts.begin());  // keep the larger ones
    // The map keeps ownership; the raw pointer stays valid until the entry is evicted or the
    // connection is destroyed.
    return inserts.emplace(rows, std::move(*st)).first->second.get();
  }

  util::Status run(std::string_view sql, std::span<const Param> params,
                   const std::function<util::Status(std::span<const Value>)>* onRow) {
    // Unlike inserts, these statements are not cached; each is closed when `st` goes out of scope.
    auto st = prepare(sql);
    if (!st) return st.error();
    MYSQL_STMT* s = st->get();
    // The count is checked before binding because mysql_stmt_bind_param reads exactly param_count
    // entries from the array.
    if (mysql_stmt_param_count(s) != params.size())
      return util::Error("mysql statement wants " + std::to_string(mysql_stmt_param_count(s)) +
                         " parameters, got " + std::to_string(params.size()));
    std::vector<MYSQL_BIND> binds(params.size());
    // Guarded because an empty vector's data pointer may be null.
    if (!binds.empty()) std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    BindBuffers buf;
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      // The empty alternative binds SQL NULL; the others point into params[i] or `buf`, so
      // `params` must outlive execution.
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              bindInt(b, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              bindText(b, buf, v);
            } else {
              bindTime(b, buf, v);
            }
          },
          params[i]);
    }
    // A statement without placeholders skips binding.
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) return stmtFailed(s);
    if (mysql_stmt_execute(s)) return stmtFailed(s);
    if (!onRow) return {};
    return readRows(s, *onRow);
  }

  // Reads the result of an executed statement, one callback per row. A failed fetch or callback
  // stops reading and its status is returned.
  util::Status readRows(MYSQL_STMT* s, const std::function<util::Status(std::span<const Value>)>& onRow) {
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(s),
                                                                  &mysql_free_result);
    if (!meta) return {};  // a statement without rows
    // Buffer the result on the client so that every text column's longest value is known.
    my_bool on = 1;
    // Set before store_result, which is the call that fills each field's max_length.
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    if (mysql_stmt_store_result(s)) return stmtFailed(s);

    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    enum class Kind { kInt, kDouble, kTime, kText };
    std::vector<Kind> kinds(n);
    std::vector<MYSQL_BIND> binds(n);
    std::memset(binds.data(), 0, n * sizeof(MYSQL_BIND));
    std::vector<int64_t> ints(n);
    std::vector<double> doubles(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<std::vector<char>> texts(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      // Integer types of every width read into one int64 and floats into a double. Date types read
      // into MYSQL_TIME; every other type, including decimals, reads as text.
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          kinds[i] = Kind::kInt;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          // Passes the column's signedness to the client for the conversion into the 64-bit
          // buffer.
          b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds[i] = Kind::kDouble;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_NEWDATE:
          kinds[i] = Kind::kTime;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        default:
          kinds[i] = Kind::kText;
          // max_length is known only because of the attribute set above. A longest value of 40
          // bytes gets a 41-byte buffer, and buffer_length covers the whole buffer.
          texts[i].resize(fields[i].max_length + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
          break;
      }
    }
    // The bindings are attached once; each fetch below refills the same buffers.
    if (mysql_stmt_bind_result(s, binds.data())) return stmtFailed(s);
    // One row vector is reused for every fetch, so the span given to onRow is only valid during
    // that call.
    std::vector<Value> row(n);
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // A return code of 1 is a fetch error and goes through stmtFailed like other statement
      // failures.
      if (rc == 1) return stmtFailed(s);
      // MYSQL_DATA_TRUNCATED cannot happen for text: buffers hold the longest value.
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row[i] = std::monostate{};
          continue;
        }
        switch (kinds[i]) {
          case Kind::kInt: row[i] = ints[i]; break;
          case Kind::kDouble: row[i] = doubles[i]; break;
          case Kind::kTime: row[i] = fromMysqlTime(times[i]); break;
          // The fetched length is used, not the terminator, so embedded zero bytes are kept.
          case Kind::kText: row[i] = std::string(texts[i].data(), lengths[i]); break;
        }
      }
      // A failing callback ends the fetch loop at once, and its own status is returned.
      if (auto r = onRow(row); !r) return r;
    }
    return {};
  }

  // Statements are declared after the handle so that they are closed first.
  MysqlHandle db;
  Clock::time_point born;
  // Set only by failures on this connection; give checks it and closes the connection instead of
  // keeping it idle.
  bool broken = false;
  // Keyed by row count; owns each cached insert statement.
  std::map<size_t, MysqlStmt> inserts;
};

namespace {

util::Result<std::unique_ptr<MysqlConn>> connectMysql(const std::string& host, unsigned port,
                                                      const std::string& user, const std::string& passwd,
                                                      const std::string& database) {
  MysqlHandle h(mysql_init(nullptr), &mysql_close);
  if (!h) return util::Error("mysql client out of memory");
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the Unix socket
  mysql_options(h.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 lets four-byte characters go through unchanged.
  mysql_options(h.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty database name passes nullptr, so no default database is selected.
  if (!mysql_real_connect(h.get(), host.c_str(), user.c_str(), passwd.c_str(),
                          database.empty() ? nullptr : database.c_str(), port, nullptr, 0))
    return mysqlError(h.get());
  return std::make_unique<MysqlConn>(std::move(h));
}

struct HostPort {
  std::string host;
  unsigned port = kDefaultPort;
};

// "host:port", "host", "[v6]:port", "[v6]" or empty (127.0.0.1:3306).
util::Result<HostPort> parseAddr(const std::string& addr) {
  HostPort hp;
  std::string host = addr;
  // Only a colon outside brackets starts a port. "db:3307" has a port. "::1" has none, because its
  // first colon is not its last. "[::1]:3307" has a port, because no ']' follows the last colon,
  // while "[::1]" has none. An empty addr never reaches front(), because colon is npos.
  auto colon = addr.rfind(':');
  bool hasPort = colon != std::string::npos &&
                 (addr.front() == '[' ? addr.find(']', colon) == std::string::npos
                                      : addr.find(':') == colon);
  if (hasPort) {
    host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // Rejects an empty port, trailing characters, 0 and values above 65535.
    if (port.empty() || *end != '\0' || p == 0 || p > 65535)
      return util::Error("mysql db addr has a bad port: " + port);
    hp.port = static_cast<unsigned>(p);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  hp.host = host.empty() ? "127.0.0.1" : host;
  return hp;
}

}  // namespace

struct MysqlDB::Pool {
  std::string host, user, passwd;
  unsigned port = kDefaultPort;
  MysqlPoolLimits limits;

  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<MysqlConn>> idle;  // guarded by mu; the newest at the back
  // Also counts connections being opened in take, so MaxOpen covers them before they exist.
  int open = 0;                                  // guarded by mu; busy and idle
  int64_t waited = 0;                            // guarded by mu

  // Age is measured from creation, so even a busy connection is closed once it is returned past
  // MaxLifetime.
  bool expired(const MysqlConn& c) const { return Clock::now() - c.Born() >= limits.MaxLifetime; }

  util::Result<std::unique_ptr<MysqlConn>> connect() {
    return connectMysql(host, port, user, passwd, kDatabase);
  }

  util::Result<std::unique_ptr<MysqlConn>> take() {
    // Declared before the lock, so on every return the lock is released before these connections
    // are closed.
    std::vector<std::unique_ptr<MysqlConn>> dead;  // closed outside the lock
    std::unique_lock lock(mu);
    // A caller that waits several times counts once in `waited`.
    bool counted = false;
    for (;;) {
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        // The newest idle connection is tried first; expired or readable ones are dropped and
        // their slots freed.
        if (!expired(*c) && c->LooksAlive()) return c;
        --open;
        dead.push_back(std::move(c));
      }
      // The slot is reserved before unlocking, so concurrent callers cannot open more than MaxOpen
      // between them.
      if (open < limits.MaxOpen) {
        ++open;
        lock.unlock();
        dead.clear();
        auto c = connect();
        // On failure the slot is given back and one waiter woken, so it can try to connect itself.
        if (!c) {
          lock.lock();
          --open;
          freed.notify_one();
        }
        return c;
      }
      if (!counted) {
        ++waited;
        counted = true;
      }
      // Waits without a deadline; any wakeup, spurious or not, rechecks idle and the open count.
      freed.wait(lock);
    }
  }

  void give(std::unique_ptr<MysqlConn> c) {
    std::unique_lock lock(mu);
    // A broken, expired or surplus connection frees its slot and wakes a waiter, which may then
    // open a new one. The close happens after the lock is released.
    if (c->Broken() || expired(*c) || static_cast<int>(idle.size()) >= limits.MaxIdle) {
      --open;
      freed.notify_one();
      lock.unlock();
      c.reset();
      return;
    }
    idle.push_back(std::move(c));
    // Wakes one waiter, which takes this connection from the back of idle.
    freed.notify_one();
  }
};

MysqlDB::MysqlDB(std::unique_ptr<Pool> p) : pool(std::move(p)) {}
MysqlDB::~MysqlDB() = default;

util::Result<ConnLease> MysqlDB::Acquire() {
  auto c = pool->take();
  if (!c) return c.error();
  Pool* p = pool.get();
  // The deleter holds a raw pool pointer, so every lease must be released before this MysqlDB is
  // destroyed.
  return ConnLease(c->release(), [p](Conn* conn) {
    p->give(std::unique_ptr<MysqlConn>(static_cast<MysqlConn*>(conn)));
  });
}

MysqlPoolStats MysqlDB::Stats() const {
  std::lock_guard lock(pool->mu);
  // All three numbers come from one moment under the lock.
  return MysqlPoolStats{pool->open, static_cast<int>(pool->idle.size()), pool->waited};
}

// Uses the pool directly instead of a lease. The connection goes back even after a failure, and
// give decides from Broken whether to keep it.
util::Status MysqlDB::Insert(std::span<const model::EntryPtr> batch) {
  auto c = pool->take();
  if (!c) return ReportInsert(c.error());
  util::Status s = (*c)->Insert(batch);
  pool->give(std::move(*c));
  return ReportInsert(std::move(s));
}

util::Status MysqlDB::Ping() { return PingOn(Acquire()); }

util::Result<QueryResult> MysqlDB::Query(const model::QueryRequest& req) {
  return QueryOn(Acquire(), DriverName(), req);
}

util::Result<std::unique_ptr<MysqlDB>> NewMysqlDB(const std::string& user, const std::string& passwd,
                                                  const std::string& addr, MysqlPoolLimits limits) {
  // No connection is made here; a bad address fails before the pool is handed to a MysqlDB.
  auto pool = std::make_unique<MysqlDB::Pool>();
  pool->user = user;
  pool->passwd = passwd;
  pool->limits = limits;
  auto hp = parseAddr(addr);
  if (!hp) return hp.error();
  pool->host = hp->host;
  pool->port = hp->port;
  // Constructed with new because the constructor is private to NewMysqlDB.
  return std::unique_ptr<MysqlDB>(new MysqlDB(std::move(pool)));
}

util::Result<std::unique_ptr<Conn>> ConnectMysql(const std::string& user, const std::string& passwd,
                                                 const std::string& addr, const std::string& database) {
  // Uses the same address rules as the pool but opens one unpooled connection to the caller's
  // database.
  auto hp = parseAddr(addr);
  if (!hp) return hp.error();
  auto c = connectMysql(hp->host, hp->port, user, passwd, database);
  if (!c) return c.error();
  return std::unique_ptr<Conn>(std::move(*c));
}

}  // namespace stor
