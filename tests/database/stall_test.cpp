// A database that stops answering: every store operation ends within its deadline with an error
// for its caller, and the connections that hung are closed instead of being handed out again.
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <set>

#include "store_fixture.hpp"
#include "support/own_mariadb.hpp"

namespace ocpp_cs::database::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t connection_id(SqlStore& store) {
  auto rows = sync(store.database().with_connection(
      [](Connection& c) { return c.query("SELECT CONNECTION_ID()", {}); }));
  return std::get<std::int64_t>(rows.at(0).at(0));
}

struct Outcome {
  bool done = false;
  std::string error;
  Clock::duration took{};
};

boost::asio::awaitable<void> write_meter_stop(SqlStore& store, double value, Outcome& out) {
  const auto t0 = Clock::now();
  try {
    co_await store.add_meter_stop_raw(value, "CP*", 1, 1);
  } catch (const DatabaseError& e) {
    out.error = e.what();
  }
  out.took = Clock::now() - t0;
  out.done = true;
}

// Holds SQLite's write lock from a connection of the test's own.
class SqliteLock {
 public:
  explicit SqliteLock(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~SqliteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class StalledStore : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::mariadb) {
      server_ = testing_support::OwnMariaDb::start();
      if (!server_) GTEST_SKIP() << "no MariaDB server could be started";
      ASSERT_TRUE(server_->admin("CREATE DATABASE ocpp"));
      url_ = server_->url("ocpp");
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("ocpp_stall_" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      url_ = "sqlite:///" + (dir_ / "transactions.db").string();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The database stops answering while the guard lives: a frozen server process, or a write lock
  // that another process holds.
  std::shared_ptr<void> stall() {
    if (server_) return server_->freeze();
    return std::make_shared<SqliteLock>(dir_ / "transactions.db");
  }

  std::unique_ptr<testing_support::OwnMariaDb> server_;
  std::filesystem::path dir_;
  std::string url_;
};

TEST_P(StalledStore, OperationsFailWithinTheirDeadlineAndTheStoreRecovers) {
  PoolOptions opts;
  opts.size = 2;
  opts.timeout = 1s;
  opts.pool_timeout = 500ms;
  const auto deadline = opts.timeout + opts.pool_timeout;
  boost::asio::io_context ioc;  // outlives the store, whose workers may still answer into it
  SqlStore store(url_, opts);
  sync(store.initialize());
  sync(store.save_start_transaction(1, "CP*", 1, kT0, 0, "T", 1));
  std::optional<std::int64_t> hung_connection;
  if (server_) hung_connection = connection_id(store);

  // More writes than connections and worker threads.
  std::vector<Outcome> outcomes(6);
  {
    auto stalled = stall();
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      boost::asio::co_spawn(ioc, write_meter_stop(store, 100.0 + static_cast<double>(i), outcomes[i]),
                            boost::asio::detached);
    // Bounded: without deadlines the operations would wait here for as long as the stall lasts.
    ioc.run_for(deadline + 3s);
    for (const auto& o : outcomes) {
      EXPECT_TRUE(o.done) << "an operation still waits for the stalled database";
      if (!o.done) continue;
      EXPECT_FALSE(o.error.empty());
      EXPECT_LT(o.took, deadline + 1s) << o.error;
    }
  }
  // Whatever still runs on the workers ends now that the database answers again.
  ioc.restart();
  ioc.run_for(20s);

  sync(store.add_meter_stop_raw(42.0, "CP*", 1, 1));
  EXPECT_EQ(sync(store.get_transaction(1, "CP*"))->meter_stop, 42.0);
  if (hung_connection) {
    // The connection that hung is gone: a reply to its timed-out request could still arrive on it.
    std::set<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) ids.insert(connection_id(store));
    EXPECT_FALSE(ids.contains(*hung_connection));
    EXPECT_LE(store.database().pool().open_count(), opts.size);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StalledStore, ::testing::Values(Engine::sqlite, Engine::mariadb),
                         engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
