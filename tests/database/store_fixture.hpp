/*
 * Gives each store test its own empty database and a blocking way to call the store's coroutines.
 * open_scratch() picks a unique name and builds the URL from it, SetUp() opens a store on that URL
 * and runs initialize(), and TearDown() closes the store before its database is removed. The tests
 * call the store through sync(), which turns an awaitable into a returned value or a thrown
 * exception. LogCapture listens on the store's logger for as long as it lives.
 */
#pragma once
// Runs the store against each engine: SQLite on a temporary file, MariaDB on a fresh database of
// the server named by OCPP_TEST_MARIADB_* (skipped when those are not set).
#include <gtest/gtest.h>
#include <mysql.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "ocpp_cs/database/sql_store.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"

namespace ocpp_cs::database::testing {

// Runs the coroutine to its end on an event loop made for this one call. run() returns once no
// work is left, so get() finds the result ready; it also rethrows what the coroutine threw, which
// EXPECT_THROW relies on.
template <class T>
T sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

inline const char* env(const char* name) { return std::getenv(name); }

struct MariaDbServer {
  std::string host, user, password;
  unsigned port = 0;
  static std::optional<MariaDbServer> from_env() {
    const char* h = env("OCPP_TEST_MARIADB_HOST");
    const char* p = env("OCPP_TEST_MARIADB_PORT");
    const char* u = env("OCPP_TEST_MARIADB_USER");
    if (!h || !p || !u) return std::nullopt;
    const char* pw = env("OCPP_TEST_MARIADB_PASSWORD");
    // Only the password may be unset; a std::string must not be built from a null pointer, so it
    // becomes an empty text.
    return MariaDbServer{h, u, pw ? pw : "", static_cast<unsigned>(std::atoi(p))};
  }
  // Runs one administrative statement (no values from outside: names are generated here).
  void admin(const std::string& sql) const {
    MYSQL* m = mysql_init(nullptr);
    // The connection names no default database, since the statement may be the one that creates
    // it.
    ASSERT_TRUE(mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                                   nullptr, 0))
        << mysql_error(m);
    ASSERT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
    mysql_close(m);
  }
  std::string url(const std::string& db, const std::string& scheme = "mysql") const {
    // Percent-encoding keeps a ':', '@' or '/' in the user or password from being read as a URL
    // separator: p@ss becomes p%40ss. Host and database name go in as they are.
    auto enc = [](const std::string& s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
    return scheme + "://" + enc(user) + ":" + enc(password) + "@" + host + ":" +
           std::to_string(port) + "/" + db;
  }
};

enum class Engine { sqlite, mariadb };
inline std::string engine_name(const ::testing::TestParamInfo<Engine>& i) {
  return i.param == Engine::sqlite ? "SQLite" : "MariaDB";
}

// Captures the store's log lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l|%v");
    auto& lg = log::get("ocpp_cs.database.tdbhandler");
    lg.sinks().push_back(sink_);
    lg.set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& s = log::get("ocpp_cs.database.tdbhandler").sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  std::string text() const { return out_.str(); }
  // The line break is part of the search, so the text must reach the end of the logged line; a
  // longer message with the same beginning does not count.
  bool has(const std::string& level, const std::string& line) const {
    return out_.str().find(level + "|" + line + "\n") != std::string::npos;
  }
  void clear() { out_.str(""); }

 private:
  // Declared before sink_, which holds a reference to it: built first, destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A fresh database per test on each engine: a file in a new folder (SQLite) or a new database
// on the test server (MariaDB), gone again after the test.
class ScratchDatabaseTest : public ::testing::TestWithParam<Engine> {
 protected:
  // False when the engine is not available here (the caller skips).
  bool open_scratch(const std::string& prefix, const std::string& file_name) {
    // Process id and counter keep names apart between parallel runs and within one run:
    // ocpp_store_4711_0, then ocpp_store_4711_1.
    static std::atomic<int> counter{0};
    const std::string name = prefix + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (GetParam() == Engine::sqlite) {
      dir_ = std::filesystem::temp_directory_path() / name;
      // Neither folder is created here, so initialize() starts from a path whose parents do not
      // exist.
      file_ = dir_ / "sub" / file_name;
      url_ = "sqlite:///" + file_.string();  // absolute: 4 slashes
      return true;
    }
    server_ = MariaDbServer::from_env();
    if (!server_) return false;
    db_name_ = name;
    server_->admin("CREATE DATABASE " + db_name_);
    url_ = server_->url(db_name_);
    return true;
  }
  void drop_scratch() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (server_ && !db_name_.empty()) server_->admin("DROP DATABASE IF EXISTS " + db_name_);
  }

  std::string url_;
  std::filesystem::path dir_, file_;  // empty for MariaDB
  std::optional<MariaDbServer> server_;
  std::string db_name_;
};

class StoreTest : public ScratchDatabaseTest {
 protected:
  void SetUp() override {
    if (!open_scratch("ocpp_store_", "transactions.db")) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
    store_ = make_store();
    sync(store_->initialize());
  }
  void TearDown() override {
    store_.reset();
    // The override outlives the test body that set it, so it is cleared here to keep a fixed time
    // out of the next test.
    clock::set_override(nullptr);
    drop_scratch();
  }
  std::unique_ptr<SqlStore> make_store() {
    return std::make_unique<SqlStore>(url_);
  }

  std::optional<Transaction> row(TxId id, const std::string& infra) {
    return sync(store_->get_transaction(id, infra));
  }
  void insert(TxId id, const std::string& infra, std::int64_t connector, DateTime start,
              std::string rfid = "TAG1", double meter_start = 100.0) {
    sync(store_->save_start_transaction(id, infra, connector, start, meter_start, rfid, 1));
  }

  // Stays null when SetUp() skips the test.
  std::unique_ptr<SqlStore> store_;
};

inline const DateTime kT0{2024, 5, 1, 10, 0, 0, 0};
inline DateTime days_before(const DateTime& d, int days) {
  return d.plus(std::chrono::hours(-24 * days));
}

}  // namespace ocpp_cs::database::testing
