// MySQL/MariaDB connections through MariaDB Connector/C: prepared statements only, so every value
// travels as a bound parameter, never inside the SQL text.
#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs::database {

namespace {

// The server's code for a duplicate key; fail_stmt turns it into IntegrityError, so a caller can
// tell a clash of keys from other failures.
constexpr unsigned kDuplicateEntry = 1062;  // ER_DUP_ENTRY

// Codes 2000 to 2999 come from the client library itself, not from the server: 2013 (connection
// lost during a query) answers true, 1062 (duplicate key) false. A true answer costs the
// connection its usable_ flag.
bool is_connection_error(unsigned code) { return code >= 2000 && code < 3000; }

// The zeroed struct leaves the sign and the fields not set here at 0. Microseconds go over
// unchanged, which a DATETIME(6) column keeps in full.
MYSQL_TIME to_mysql_time(const DateTime& d) {
  MYSQL_TIME t;
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(d.year);
  t.month = static_cast<unsigned>(d.month);
  t.day = static_cast<unsigned>(d.day);
  t.hour = static_cast<unsigned>(d.hour);
  t.minute = static_cast<unsigned>(d.minute);
  t.second = static_cast<unsigned>(d.second);
  t.second_part = static_cast<unsigned long>(d.microsecond);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  return t;
}

DateTime from_mysql_time(const MYSQL_TIME& t) {
  return DateTime{static_cast<int>(t.year),   static_cast<int>(t.month),
                  static_cast<int>(t.day),    static_cast<int>(t.hour),
                  static_cast<int>(t.minute), static_cast<int>(t.second),
                  static_cast<int>(t.second_part)};
}

// One connection with its cache of prepared statements. execute and query both go through run,
// which prepares, binds and executes; failures leave through fail_stmt or fail_conn. Those two and
// prepared clear usable_ on a connection error, and nothing sets it again, so reusable() stays
// false from then on.
class MariaDbConnection final : public Connection {
 public:
  MariaDbConnection(const DbConfig& cfg, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    // mysql_library_init must not run in two threads at once, so the first connection made does it
    // for the whole process.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    db_ = mysql_init(nullptr);
    if (!db_) throw DatabaseError("Cannot allocate a MariaDB connection");
    // Whole seconds are what the client library takes; a stalled server then fails the read or
    // write with a connection error, and the pool closes the connection instead of reusing it.
    const auto seconds = static_cast<unsigned>(
        std::max<std::chrono::milliseconds::rep>(1, (timeout.count() + 999) / 1000));
    my_bool reconnect = 0;  // a dead connection is replaced by the pool, never revived midway
    // One limit, rounded up to whole seconds, serves all three: 1500 ms gives (1500 + 999) / 1000
    // = 2 s, and 0 ms is raised to 1 s. Options count only when set before mysql_real_connect.
    mysql_options(db_, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_options(db_, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_options(db_, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    mysql_options(db_, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // CLIENT_FOUND_ROWS: an UPDATE answers the rows it matched, also when nothing changed.
    if (!mysql_real_connect(db_, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                            cfg.database.empty() ? nullptr : cfg.database.c_str(), cfg.port,
                            nullptr, CLIENT_FOUND_ROWS)) {
      // The message is copied first because mysql_close frees the handle that holds it. The handle
      // must be closed here: a constructor that throws never gets its destructor run.
      std::string msg = mysql_error(db_);
      mysql_close(db_);
      throw DatabaseError("Cannot connect to the database: " + msg);
    }
    // A statement outside begin() commits by itself; START TRANSACTION suspends that until the
    // commit or rollback.
    mysql_autocommit(db_, 1);
  }
  ~MariaDbConnection() override {
    for (auto& [_, s] : stmts_) mysql_stmt_close(s);
    mysql_close(db_);
  }

  // The flag makes no difference here: each caller gets the same plain transaction.
  void begin(bool) override { execute_ddl("START TRANSACTION"); }
  void commit() override {
    if (mysql_commit(db_)) fail_conn();
  }
  // Never throws, so it can run while another error is being handled. On a broken connection there
  // is nothing to send: the server rolls back an open transaction when its connection ends.
  void rollback() override {
    if (usable_) mysql_rollback(db_);
  }

  // For an UPDATE this counts matched rows, even those that already held the new values, so 0
  // means that no row fits the WHERE clause.
  std::int64_t execute(std::string_view sql, const Params& params) override {
    auto* st = run(sql, params);
    auto n = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
    mysql_stmt_free_result(st);
    return n;
  }

  // Binds one buffer per column by the type in the metadata, stores the whole result on the
  // client, then copies it out row by row. Numbers and times land in the bound buffers; texts need
  // a second fetch each, since their length differs per row.
  std::vector<Row> query(std::string_view sql, const Params& params) override {
    auto* st = run(sql, params);
    std::vector<Row> rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    // A statement that yields no result set, such as an UPDATE, has no metadata and answers no
    // rows.
    if (!meta) return rows;
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);

    enum class Kind { integer, real, datetime, text };
    std::vector<Kind> kinds(n);
    // The binds keep pointers into the vectors below, so none of these may be resized before the
    // last row is fetched.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::int64_t> ints(n);
    std::vector<double> reals(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    if (n) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
    for (unsigned i = 0; i < n; ++i) {
      auto& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONGLONG:
          kinds[i] = Kind::integer;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        // Decimals are read as doubles, so digits beyond a double's precision are lost.
        case MYSQL_TYPE_DOUBLE: case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
          kinds[i] = Kind::real;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &reals[i];
          break;
        case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_DATE:
          kinds[i] = Kind::datetime;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        default:
          kinds[i] = Kind::text;  // fetched column by column once its length is known
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = nullptr;
          b.buffer_length = 0;
      }
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(st, binds.data())) fail_stmt(sql, st);
    // Holding all rows on the client frees the connection for the next command, which the server
    // would otherwise refuse as out of sync.
    if (mysql_stmt_store_result(st)) fail_stmt(sql, st);
    for (;;) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. MYSQL_DATA_TRUNCATED is expected here, because text columns are bound
      // with a zero-length buffer; the row is good and lengths[i] tells the size to fetch.
      if (rc == 1) fail_stmt(sql, st);
      Row row;
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // The buffer of a NULL column may still hold the value of an earlier row, so it must not
        // be read.
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        switch (kinds[i]) {
          case Kind::integer: row.emplace_back(ints[i]); break;
          case Kind::real: row.emplace_back(reals[i]); break;
          case Kind::datetime: row.emplace_back(from_mysql_time(times[i])); break;
          case Kind::text: {
            std::string s(lengths[i], '\0');
            // An empty text needs no second fetch: s is already right.
            if (lengths[i] > 0) {
              MYSQL_BIND cb;
              std::memset(&cb, 0, sizeof cb);
              unsigned long got = 0;
              cb.buffer_type = MYSQL_TYPE_STRING;
              cb.buffer = s.data();
              cb.buffer_length = lengths[i];
              cb.length = &got;
              if (mysql_stmt_fetch_column(st, &cb, i, 0)) fail_stmt(sql, st);
            }
            row.emplace_back(std::move(s));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    mysql_stmt_free_result(st);
    return rows;
  }

  void execute_ddl(std::string_view sql) override {
    if (mysql_real_query(db_, sql.data(), sql.size())) fail_conn();
    // A result left unread would block the next command on this connection.
    if (MYSQL_RES* r = mysql_store_result(db_)) mysql_free_result(r);
  }

  bool ping() override { return usable_ && mysql_ping(db_) == 0; }
  bool reusable() const override { return usable_; }

  unsigned long server_thread_id() { return mysql_thread_id(db_); }

 private:
  // The binds point into params and the local vectors, which need to live only until
  // mysql_stmt_execute returns. The library reads one bind for each placeholder, so params must
  // hold a value for each `?` in the SQL.
  MYSQL_STMT* run(std::string_view sql, const Params& params) {
    MYSQL_STMT* st = prepared(sql);
    const std::size_t n = params.size();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    if (n) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& b = binds[i];
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              // The library's buffer field is not const, but parameters are only read through it.
              b.buffer = const_cast<std::int64_t*>(&v);
            } else if constexpr (std::is_same_v<T, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = const_cast<double*>(&v);
            } else if constexpr (std::is_same_v<T, std::string>) {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = lengths[i] = v.size();
              b.length = &lengths[i];
            } else {
              times[i] = to_mysql_time(v);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &times[i];
            }
          },
          params[i]);
    }
    if (n && mysql_stmt_bind_param(st, binds.data())) fail_stmt(sql, st);
    if (mysql_stmt_execute(st)) fail_stmt(sql, st);
    return st;
  }

  // Statements are cached by their exact SQL text until they fail or the connection closes. SQL
  // with values written into it would add a server-side statement for each new text.
  MYSQL_STMT* prepared(std::string_view sql) {
    std::string key(sql);
    if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
    MYSQL_STMT* st = mysql_stmt_init(db_);
    if (!st) fail_conn();
    if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
      const unsigned code = mysql_stmt_errno(st);
      std::string msg = mysql_stmt_error(st);
      mysql_stmt_close(st);
      if (is_connection_error(code)) usable_ = false;
      throw DatabaseError(msg);
    }
    stmts_.emplace(std::move(key), st);
    return st;
  }

  // The code and message are read first, since the reset and the close below would lose them. When
  // the statement is dropped from the cache, `st` is the very handle being closed and must not be
  // used again. After a connection error it stays cached and the destructor closes it.
  [[noreturn]] void fail_stmt(std::string_view sql, MYSQL_STMT* st) {
    const unsigned code = mysql_stmt_errno(st);
    std::string msg = mysql_stmt_error(st);
    mysql_stmt_free_result(st);
    mysql_stmt_reset(st);
    if (is_connection_error(code)) {
      usable_ = false;
    } else if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) {
      // A statement that failed is prepared afresh next time.
      mysql_stmt_close(it->second);
      stmts_.erase(it);
    }
    if (code == kDuplicateEntry) throw IntegrityError(msg);
    throw DatabaseError(msg);
  }

  [[noreturn]] void fail_conn() {
    const unsigned code = mysql_errno(db_);
    if (is_connection_error(code)) usable_ = false;
    throw DatabaseError(mysql_error(db_));
  }

  MYSQL* db_ = nullptr;
  bool usable_ = true;
  // Owns the handles: each is closed by fail_stmt or by the destructor, and callers of prepared
  // only borrow it.
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
};

}  // namespace

std::unique_ptr<Connection> open_mariadb(const DbConfig& cfg, std::chrono::milliseconds timeout) {
  return std::make_unique<MariaDbConnection>(cfg, timeout);
}

}  // namespace ocpp_cs::database
