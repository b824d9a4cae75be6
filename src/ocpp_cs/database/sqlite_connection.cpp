// SQLite connections: WAL journal, a busy time-out, statements prepared once per connection.
#include <sqlite3.h>

#include <filesystem>
#include <unordered_map>

#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs::database {

namespace {

// One database handle with its cache of prepared statements. SQLITE_OPEN_NOMUTEX switches off
// SQLite's own locking of the handle, so a connection must not be used by two threads at once.
// Statements stay compiled between calls and are reset after stepping.
class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const DbConfig& cfg, std::chrono::milliseconds busy_timeout, bool full_sync) {
    const std::filesystem::path file(cfg.file);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    const int rc = sqlite3_open_v2(cfg.file.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message lives in it,
      // so it is copied before the close. Without a handle only the bare code can be turned into
      // text.
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw DatabaseError("Cannot open SQLite database " + cfg.file + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    execute_ddl("PRAGMA journal_mode=WAL");
    // Every store operation is a commit; syncing each one to the disk was most of a cloud-mode
    // message's cost. In the write-ahead log a commit then survives the service's crash, and a
    // power cut can lose only the last moments, never the file's consistency.
    execute_ddl(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  }
  ~SqliteConnection() override {
    // Statements go first: sqlite3_close refuses to close a handle that still has unfinalized
    // ones.
    for (auto& [_, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // BEGIN IMMEDIATE takes the write lock up front, where the busy time-out can wait for it. A
  // plain BEGIN that reads first and writes later may be refused in the middle of its work.
  void begin(bool writes) override { execute_ddl(writes ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void commit() override { execute_ddl("COMMIT"); }
  void rollback() override {
    // Some errors, such as a full disk, make SQLite roll back by itself. Autocommit is then on
    // again, and a second ROLLBACK would be an error.
    if (!sqlite3_get_autocommit(db_)) execute_ddl("ROLLBACK");
  }

  std::int64_t execute(std::string_view sql, const Params& params) override {
    auto* st = prepare(sql, params);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc);
    // SQLite counts the latest INSERT, UPDATE or DELETE, so the number means something only after
    // such a statement.
    return sqlite3_changes64(db_);
  }

  std::vector<Row> query(std::string_view sql, const Params& params) override {
    auto* st = prepare(sql, params);
    std::vector<Row> rows;
    const int n = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(column(st, i));
      rows.push_back(std::move(row));
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) fail(rc);
    return rows;
  }

  void execute_ddl(std::string_view sql) override {
    char* err = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the
    // copy. Nothing run here enters the statement cache.
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw_for(rc, msg);
    }
  }

  bool ping() override { return true; }  // a file connection does not die

 private:
  sqlite3_stmt* prepare(std::string_view sql, const Params& params) {
    // The SQL text is the key and nothing is evicted, so values belong in params: text with values
    // written into it would add a statement for each value.
    auto it = stmts_.find(std::string(sql));
    sqlite3_stmt* st;
    if (it != stmts_.end()) {
      st = it->second;
    } else {
      const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
      if (rc != SQLITE_OK) fail(rc);
      stmts_.emplace(std::string(sql), st);
    }
    // A reset keeps the old bindings. Clearing them makes a parameter that is not bound now NULL,
    // not the value of an earlier call.
    sqlite3_clear_bindings(st);
    for (int i = 0; i < static_cast<int>(params.size()); ++i) {
      const int idx = i + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(st, idx);
            else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(st, idx, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, idx, v);
            else if constexpr (std::is_same_v<T, std::string>)
              return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            else {
              // The text dies with this lambda, before the statement is stepped, so SQLite is told
              // to copy it.
              auto text = sql_datetime_text(v);
              return sqlite3_bind_text(st, idx, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) fail(rc);
    }
    return st;
  }

  static SqlValue column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: return {};
      case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(st, i)};
      case SQLITE_FLOAT: return sqlite3_column_double(st, i);
      default: {
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        // The declared type comes from the table's column and is null for an expression, so a
        // computed date-time is returned as plain text. The prefix test also accepts a form such
        // as DATETIME(6).
        const char* decl = sqlite3_column_decltype(st, i);
        if (decl && std::string_view(decl).starts_with("DATETIME")) {
          if (auto d = parse_datetime(text)) return *d;
          throw DatabaseError("Cannot read stored date-time '" + text + "'");
        }
        return text;
      }
    }
  }

  [[noreturn]] void fail(int rc) { throw_for(rc, sqlite3_errmsg(db_)); }
  [[noreturn]] static void throw_for(int rc, const std::string& msg) {
    // Extended codes keep the primary code in the low byte: a unique violation is 2067, and 2067 &
    // 0xff is 19, SQLITE_CONSTRAINT.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(msg);
    throw DatabaseError(msg);
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const DbConfig& cfg, std::chrono::milliseconds busy_timeout,
                                        bool full_sync) {
  return std::make_unique<SqliteConnection>(cfg, busy_timeout, full_sync);
}

}  // namespace ocpp_cs::database
