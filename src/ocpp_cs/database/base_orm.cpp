#include "ocpp_cs/database/base_orm.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/task.hpp"

namespace ocpp_cs::database {

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string seconds_of(std::chrono::milliseconds d) {
  return seconds_text(std::chrono::duration<double>(d).count());
}

DatabaseError queue_timeout(std::chrono::milliseconds waited) {
  return DatabaseError("Timed out after " + seconds_of(waited) + " s waiting for a database connection");
}

}  // namespace

DbConfig parse_db_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0)
    throw UnsupportedDatabaseError("Cannot read the database address (no engine)");
  DbConfig cfg;
  const std::string scheme = lower(url.substr(0, colon));
  const auto plus = scheme.find('+');
  cfg.engine = scheme.substr(0, plus);
  if (plus != std::string::npos) cfg.driver = scheme.substr(plus + 1);

  if (cfg.engine == "sqlite") {
    cfg.kind = DbKind::sqlite;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
      throw UnsupportedDatabaseError("Cannot read the SQLite database address; expected sqlite:///path");
    rest.remove_prefix(2);
    // "sqlite:///db/x.db" names db/x.db below the working directory, "sqlite:////x.db" /x.db.
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) throw UnsupportedDatabaseError("The SQLite database address names no file");
    cfg.file = std::string(rest);
    return cfg;
  }
  if (cfg.engine == "mysql" || cfg.engine == "mariadb") {
    cfg.kind = DbKind::mysql;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
      throw UnsupportedDatabaseError("Cannot read the database address: " + parsed.error().message());
    const auto& u = *parsed;
    if (!u.has_authority() || u.host().empty())
      throw UnsupportedDatabaseError("The database address names no host");
    cfg.user = u.user();          // percent-decoded
    cfg.password = u.password();  // percent-decoded
    cfg.host = u.host();
    if (u.has_port()) {
      if (u.port_number() == 0) throw UnsupportedDatabaseError("The database address has an invalid port");
      cfg.port = u.port_number();
    }
    std::string db = u.path();
    if (!db.empty() && db.front() == '/') db.erase(0, 1);
    cfg.database = db;
    return cfg;
  }
  throw UnsupportedDatabaseError("Unsupported database engine '" + cfg.engine +
                                 "': use sqlite, mysql or mariadb");
}

std::string DbConfig::describe() const {
  const std::string scheme = driver.empty() ? engine : engine + "+" + driver;
  if (kind == DbKind::sqlite) {
    return "Engine(" + scheme + ":///" + file + ")";
  }
  std::string auth = user;
  if (!password.empty()) auth += ":***";
  if (!auth.empty()) auth += "@";
  return fmt::format("Engine({}://{}{}:{}/{})", scheme, auth, host, port, database);
}

std::string sql_datetime_text(const DateTime& d) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, d.microsecond);
}

// ---- pool ---------------------------------------------------------------------------------------

std::unique_ptr<Connection> ConnectionPool::acquire(Deadline deadline) {
  // A caller that only got a worker thread after its deadline has waited long enough: the
  // database is most likely stalled, and more work would only pile up behind it.
  if (std::chrono::steady_clock::now() >= deadline) throw queue_timeout(opts_.pool_timeout);
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.front());
      idle_.pop_front();
      const bool too_old = std::chrono::steady_clock::now() - c->opened_at >= opts_.recycle;
      if (!too_old) {
        lk.unlock();
        const bool alive = c->ping();
        if (alive) return c;
        lk.lock();
      }
      // Died or due for recycling: close it outside the lock and open a replacement below.
      --open_;
      lk.unlock();
      c.reset();
      lk.lock();
    }
    if (open_ < opts_.size) {
      ++open_;
      lk.unlock();
      try {
        return factory_();
      } catch (...) {
        lk.lock();
        --open_;
        cv_.notify_one();
        throw;
      }
    }
    if (deadline == Deadline::max()) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= opts_.size) {
      throw queue_timeout(opts_.pool_timeout);
    }
  }
}

void ConnectionPool::release(std::unique_ptr<Connection> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  if (c->reusable()) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
    lk.unlock();
    c.reset();
    lk.lock();
  }
  cv_.notify_one();
}

std::size_t ConnectionPool::open_count() const {
  std::lock_guard lk(mu_);
  return open_;
}

// ---- database -----------------------------------------------------------------------------------

namespace {

// Passes every call on and shows each statement to the observer first.
class ObservedConnection final : public Connection {
 public:
  ObservedConnection(std::unique_ptr<Connection> inner, const PoolOptions& opts)
      : inner_(std::move(inner)), observe_(opts.on_statement) {}
  void begin(bool writes) override { inner_->begin(writes); }
  void commit() override { inner_->commit(); }
  void rollback() override { inner_->rollback(); }
  std::int64_t execute(std::string_view sql, const Params& params) override {
    observe_(sql, params);
    return inner_->execute(sql, params);
  }
  std::vector<Row> query(std::string_view sql, const Params& params) override {
    observe_(sql, params);
    return inner_->query(sql, params);
  }
  void execute_ddl(std::string_view sql) override { inner_->execute_ddl(sql); }
  bool ping() override { return inner_->ping(); }
  bool reusable() const override { return inner_->reusable(); }

 private:
  std::unique_ptr<Connection> inner_;
  std::function<void(std::string_view, const Params&)> observe_;
};

ConnectionPool::Factory make_factory(const DbConfig& cfg, const PoolOptions& opts) {
  ConnectionPool::Factory open;
  if (cfg.kind == DbKind::sqlite)
    open = [cfg, t = opts.timeout, full = opts.sqlite_full_sync] { return open_sqlite(cfg, t, full); };
  else
    open = [cfg, t = opts.timeout] { return open_mariadb(cfg, t); };
  if (!opts.on_statement) return open;
  return [open, opts]() -> std::unique_ptr<Connection> {
    return std::make_unique<ObservedConnection>(open(), opts);
  };
}

}  // namespace

Database::Database(DbConfig cfg, PoolOptions opts)
    : cfg_(std::move(cfg)),
      opts_(opts),
      pool_(make_factory(cfg_, opts), opts),
      workers_(opts.worker_threads) {}

void Database::note_pool_wait(std::chrono::steady_clock::duration waited) {
  if (opts_.metrics.pool_wait) opts_.metrics.pool_wait->Observe(std::chrono::duration<double>(waited).count());
}

void Database::throw_queue_timeout() const { throw queue_timeout(opts_.pool_timeout); }

std::exception_ptr Database::operation_timeout(std::chrono::milliseconds after) {
  return std::make_exception_ptr(DatabaseError("Database operation timed out after " + seconds_of(after) + " s"));
}

Database::~Database() { workers_.join(); }

}  // namespace ocpp_cs::database
