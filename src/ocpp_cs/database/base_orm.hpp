#pragma once
// The SQL access layer under the transaction store: database addresses, connections to SQLite
// and MySQL/MariaDB with bound parameters only, a checked connection pool, and units of work
// that run whole on a small worker pool while the event loop keeps running.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/datetime.hpp"
#include "base/offload.hpp"

namespace ocpp_cs::database {

// ---- errors -----------------------------------------------------------------------------------

struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A key or other constraint refused a write (duplicate primary key).
struct IntegrityError : DatabaseError {
  using DatabaseError::DatabaseError;
};
// The connection string names an engine this store cannot serve, or cannot be read.
struct UnsupportedDatabaseError : DatabaseError {
  using DatabaseError::DatabaseError;
};

// ---- database address ---------------------------------------------------------------------------

enum class DbKind { sqlite, mysql };

struct DbConfig {
  DbKind kind = DbKind::sqlite;
  std::string engine;  // as written: "sqlite", "mysql", "mariadb"
  std::string driver;  // after "+", may be empty
  // SQLite: the file (relative to the working directory unless absolute).
  std::string file;
  // MySQL/MariaDB.
  std::string user, password, host = "localhost", database;
  unsigned port = 3306;

  // A short description for logs; never shows the password.
  std::string describe() const;
};

// Reads "sqlite:///relative/path", "sqlite:////absolute/path", "mysql://user:pass@host:port/db",
// "mysql+<driver>://...", "mariadb://...". Throws UnsupportedDatabaseError.
DbConfig parse_db_url(std::string_view url);

// ---- values and connections ---------------------------------------------------------------------

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, DateTime>;
using Row = std::vector<SqlValue>;
using Params = std::vector<SqlValue>;

inline SqlValue sql_opt(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue();
}
inline SqlValue sql_opt(const std::optional<DateTime>& v) { return v ? SqlValue(*v) : SqlValue(); }
inline SqlValue sql_opt(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }

// One open connection. Used by one thread at a time (the pool sees to that).
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts a database transaction; `writes` lets SQLite take its write lock at once.
  virtual void begin(bool writes) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Runs a statement with bound parameters; answers the number of rows it matched.
  virtual std::int64_t execute(std::string_view sql, const Params& params) = 0;
  virtual std::vector<Row> query(std::string_view sql, const Params& params) = 0;
  // Statements that are not part of a unit of work (table creation).
  virtual void execute_ddl(std::string_view sql) = 0;
  // Test before use: false when the connection has died.
  virtual bool ping() = 0;
  // False once an error showed that the connection cannot be reused.
  virtual bool reusable() const { return true; }

  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
};

// ---- pool ---------------------------------------------------------------------------------------

// Where a store counts its work. The families are its owner's; one not given counts nothing.
struct StoreMetrics {
  // The store's operations by name ("operation") and result ("result": "ok" or "error").
  prometheus::Family<prometheus::Counter>* operations = nullptr;
  // Their times by name ("operation"), the wait for a connection included.
  prometheus::Family<prometheus::Histogram>* durations = nullptr;
  // The wait of each unit of work for a worker thread, the write lock and a connection.
  prometheus::Histogram* pool_wait = nullptr;
};

struct PoolOptions {
  std::size_t size = 20;                         // connections at most
  std::chrono::seconds recycle{3600};            // older connections are replaced, not reused
  // Each exchange with the database (connecting, every read and write of a MariaDB connection,
  // SQLite's wait for a locked file) ends with an error past this.
  std::chrono::milliseconds timeout{10000};
  // An operation waits at most this long for a worker thread and a free connection.
  std::chrono::milliseconds pool_timeout{10000};
  std::size_t worker_threads = 4;                // threads that run the blocking client calls
  // SQLite: sync the write-ahead log at every commit instead of at checkpoints.
  bool sqlite_full_sync = false;
  // Sees every statement a connection runs, with its values, before it runs (on the worker
  // thread): how a test lists the queries an operation makes to ask the engine for their plans.
  std::function<void(std::string_view sql, const Params& params)> on_statement;
  StoreMetrics metrics;
};

std::unique_ptr<Connection> open_sqlite(const DbConfig& cfg, std::chrono::milliseconds busy_timeout,
                                        bool full_sync = false);
// `timeout` bounds the connection set-up and every read and write on the connection.
std::unique_ptr<Connection> open_mariadb(const DbConfig& cfg, std::chrono::milliseconds timeout);

// Hands out tested connections; a caller that finds all of them in use waits for one.
class ConnectionPool {
 public:
  using Factory = std::function<std::unique_ptr<Connection>()>;
  using Deadline = std::chrono::steady_clock::time_point;
  ConnectionPool(Factory factory, PoolOptions opts) : factory_(std::move(factory)), opts_(opts) {}

  // Throws DatabaseError when no connection is free by `deadline`.
  std::unique_ptr<Connection> acquire(Deadline deadline = Deadline::max());
  void release(std::unique_ptr<Connection> c);

  std::size_t open_count() const;

 private:
  Factory factory_;
  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

// ---- units of work ------------------------------------------------------------------------------

// The pool, the worker threads and the unit-of-work runner for one database.
//
// Every operation has a deadline: `pool_timeout` for getting a worker and a connection, then
// `timeout` for the work. The awaiting task resumes with a DatabaseError at the latest then, even
// if the client library is still blocked; a connection that failed that way is closed, never
// handed out again.
class Database {
 public:
  explicit Database(DbConfig cfg, PoolOptions opts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const DbConfig& config() const { return cfg_; }
  std::string describe() const { return cfg_.describe(); }
  ConnectionPool& pool() { return pool_; }

  // Runs f(Connection&) inside one database transaction on its own pooled connection: commit
  // when it returns, rollback when it throws (the error then reaches the awaiting caller).
  template <class F>
  auto unit_of_work(bool writes, F f)
      -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    const auto queued_at = std::chrono::steady_clock::now();
    const auto queue_deadline = queued_at + opts_.pool_timeout;
    return run<R>(queue_deadline, [this, writes, f = std::move(f), queued_at, queue_deadline]() mutable -> R {
      // SQLite allows one writer per file; queueing writers here instead of in SQLite's busy
      // handler (which sleeps in steps) keeps concurrent writes fast.
      std::unique_lock<std::timed_mutex> writer(sqlite_writer_, std::defer_lock);
      if (writes && cfg_.kind == DbKind::sqlite && !writer.try_lock_until(queue_deadline))
        throw_queue_timeout();
      auto lease = Lease(pool_, queue_deadline);
      note_pool_wait(std::chrono::steady_clock::now() - queued_at);
      lease->begin(writes);
      try {
        if constexpr (std::is_void_v<R>) {
          f(*lease);
          lease->commit();
        } else {
          R r = f(*lease);
          lease->commit();
          return r;
        }
      } catch (...) {
        try {
          lease->rollback();
        } catch (...) {
        }
        throw;
      }
    });
  }

  // Runs f(Connection&) on a pooled connection without a surrounding transaction.
  template <class F>
  auto with_connection(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    const auto queue_deadline = std::chrono::steady_clock::now() + opts_.pool_timeout;
    return run<R>(queue_deadline, [this, f = std::move(f), queue_deadline]() mutable -> R {
      auto lease = Lease(pool_, queue_deadline);
      return f(*lease);
    });
  }

 private:
  // The time a unit of work waited for its worker thread, the write lock and its connection.
  void note_pool_wait(std::chrono::steady_clock::duration waited);
  // Gives the connection back on every path.
  class Lease {
   public:
    Lease(ConnectionPool& p, ConnectionPool::Deadline deadline) : pool_(p), c_(p.acquire(deadline)) {}
    ~Lease() { pool_.release(std::move(c_)); }
    Connection* operator->() { return c_.get(); }
    Connection& operator*() { return *c_; }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<Connection> c_;
  };

  template <class R, class F>
  boost::asio::awaitable<R> run(ConnectionPool::Deadline queue_deadline, F f) {
    return offload<R>(workers_, std::move(f), queue_deadline + opts_.timeout,
                      [t = opts_.pool_timeout + opts_.timeout] { return operation_timeout(t); });
  }
  [[noreturn]] void throw_queue_timeout() const;
  static std::exception_ptr operation_timeout(std::chrono::milliseconds after);

  DbConfig cfg_;
  PoolOptions opts_;
  std::timed_mutex sqlite_writer_;
  ConnectionPool pool_;
  boost::asio::thread_pool workers_;
};

// "YYYY-MM-DD HH:MM:SS.ffffff" with all six digits, so that texts order like the times.
std::string sql_datetime_text(const DateTime& d);

}  // namespace ocpp_cs::database
