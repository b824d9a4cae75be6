#include "store_fixture.hpp"

#include "ocpp_cs/database/store.hpp"
#include "base/metrics.hpp"

#include <prometheus/registry.h>

namespace ocpp_cs::database::testing {
namespace {

struct UrlCase {
  std::string url;
  DbKind kind;
  std::string file, user, password, host, database;
  unsigned port;
  std::string described;
};

TEST(DbUrl, ReadsEnginesAndHidesPassword) {
  const UrlCase cases[] = {
      {"sqlite:///db/transactions.db", DbKind::sqlite, "db/transactions.db", "", "", "localhost", "",
       3306, "Engine(sqlite:///db/transactions.db)"},
      {"sqlite:////var/lib/tx.db", DbKind::sqlite, "/var/lib/tx.db", "", "", "localhost", "", 3306,
       "Engine(sqlite:////var/lib/tx.db)"},
      {"mysql://u:p%40ss%20w@db.local:3307/ocpp", DbKind::mysql, "", "u", "p@ss w", "db.local",
       "ocpp", 3307, "Engine(mysql://u:***@db.local:3307/ocpp)"},
      {"mysql+pymysql://u:secret@10.0.0.1/tx", DbKind::mysql, "", "u", "secret", "10.0.0.1", "tx",
       3306, "Engine(mysql+pymysql://u:***@10.0.0.1:3306/tx)"},
      {"MariaDB://u@h/x", DbKind::mysql, "", "u", "", "h", "x", 3306, "Engine(mariadb://u@h:3306/x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = parse_db_url(c.url);
    EXPECT_EQ(cfg.kind, c.kind);
    EXPECT_EQ(cfg.file, c.file);
    EXPECT_EQ(cfg.user, c.user);
    EXPECT_EQ(cfg.password, c.password);
    EXPECT_EQ(cfg.host, c.host);
    EXPECT_EQ(cfg.database, c.database);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.describe(), c.described);
  }
  for (const char* bad : {"postgresql://u:p@h/db", "oracle:x", "nothing", "sqlite:db.sqlite",
                          "mysql:///nohost"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SqlStore{bad}, UnsupportedDatabaseError);
  }
}

TEST(DbUrl, DefaultFileBelowWorkingDirectoryWithItsFolder) {
  const auto old = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() / ("ocpp_cwd_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  {
    SqlStore store("sqlite:///db/transactions.db");
    sync(store.initialize());
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "transactions.db"));
  std::filesystem::remove_all(dir);
}

// A commit in the write-ahead log is synced at checkpoints unless the operator asks for every one.
TEST(SqliteStore, SyncsAtCheckpointsUnlessToldToSyncEveryCommit) {
  const auto dir = std::filesystem::temp_directory_path() / ("ocpp_sync_" + std::to_string(::getpid()));
  for (auto [full, expected] : {std::pair{false, std::int64_t{1}}, std::pair{true, std::int64_t{2}}}) {
    PoolOptions opts;
    opts.sqlite_full_sync = full;
    SqlStore store("sqlite:///" + (dir / "t.db").string(), opts);
    sync(store.initialize());
    auto modes = sync(store.database().with_connection([](Connection& c) {
      return std::pair{c.query("PRAGMA synchronous", {}), c.query("PRAGMA journal_mode", {})};
    }));
    EXPECT_EQ(modes.first.at(0).at(0), SqlValue(expected)) << "full sync " << full;
    EXPECT_EQ(modes.second.at(0).at(0), SqlValue(std::string("wal")));
  }
  std::filesystem::remove_all(dir);
}

TEST(LocalStore, AnswersAtOnceAsIfTheTransactionWereThere) {
  const auto cwd_files = std::distance(std::filesystem::directory_iterator("."), {});
  LocalStore local;
  Store& store = local;
  const DateTime t{2024, 5, 1};
  EXPECT_FALSE(store.keeps_transactions());
  EXPECT_EQ(sync(store.get_redundant_transaction_by_rfid("CP*", "T", t)), std::nullopt);
  auto pair = sync(store.get_incomplete_transaction_by_rfid("CP*", "T"));
  EXPECT_EQ(pair.first, std::nullopt);
  EXPECT_EQ(pair.second, std::nullopt);
  sync(store.save_start_transaction(1, "CP*", 1, t, 0, "T", 1));
  EXPECT_TRUE(sync(store.complete_transaction(1, "CP*", t, 1)));
  EXPECT_EQ(sync(store.get_connector_id(5, "CP*")), 1);
  EXPECT_EQ(sync(store.get_incomplete_transaction_by_cp_and_connector_id("CP*", 1)), 1);
  EXPECT_EQ(sync(store.get_incomplete_transaction_by_external_ref("CP*", "X")), 1);
  EXPECT_EQ(sync(store.get_remotely_started_transaction("CP*", 1, "T")), 1);
  EXPECT_EQ(sync(store.add_charging_end(t, 1, "", "CP*", 1, 1)), 1);
  EXPECT_FALSE(sync(store.get_dispatch_transaction_payload(1, "CP*")).has_value());
  EXPECT_FALSE(sync(store.get_dispatch_start_transaction_payload(1, "CP*")).has_value());
  EXPECT_TRUE(sync(store.get_incomplete_transactions_from_to(t, t)).empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), cwd_files);
  // A local installation gets this store whatever its database URL says.
  EXPECT_FALSE(open_store(true, "postgresql://ignored")->keeps_transactions());
}

TEST(SqlStore, ServesCloudModeThroughTheInterface) {
  const auto dir = std::filesystem::temp_directory_path() / ("ocpp_proxy_" + std::to_string(::getpid()));
  const std::shared_ptr<Store> opened = open_store(false, "sqlite:///" + (dir / "t.db").string());
  Store& store = *opened;
  ASSERT_TRUE(store.keeps_transactions());
  sync(store.initialize());
  sync(store.save_start_transaction(3, "CP*", 2, DateTime{2024, 5, 1}, 0, "T", 1));
  EXPECT_EQ(sync(store.get_connector_id(3, "CP*")), 2);
  EXPECT_EQ(sync(store.get_connector_id(4, "CP*")), -1);
  EXPECT_EQ(sync(store.get_incomplete_transaction_by_rfid("CP*", "T")).first, 3);
  const auto started = sync(store.get_dispatch_start_transaction_payload(3, "CP*"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->connector_id, 2);
  EXPECT_FALSE(sync(store.get_dispatch_start_transaction_payload(4, "CP*")).has_value());
  EXPECT_FALSE(sync(store.get_dispatch_transaction_payload(4, "CP*")).has_value());
  std::filesystem::remove_all(dir);
}

// Each operation is counted under its name and result and timed; each unit of work notes its
// wait for a connection.
TEST(SqlStore, CountsAndTimesEachOperation) {
  const auto dir = std::filesystem::temp_directory_path() / ("ocpp_metrics_" + std::to_string(::getpid()));
  prometheus::Registry registry;
  auto& operations = prometheus::BuildCounter().Name("operations").Register(registry);
  auto& durations = prometheus::BuildHistogram().Name("durations").Register(registry);
  auto& pool_wait = prometheus::BuildHistogram().Name("pool_wait").Register(registry).Add({}, metrics::duration_buckets());
  PoolOptions options;
  options.metrics = {&operations, &durations, &pool_wait};
  const std::shared_ptr<Store> opened = open_store(false, "sqlite:///" + (dir / "t.db").string(), options);
  Store& store = *opened;
  sync(store.initialize());
  auto count = [&](const std::string& operation, const std::string& result) {
    return operations.Add({{"operation", operation}, {"result", result}}).Value();
  };
  auto timed = [&](const std::string& operation) {
    return durations.Add({{"operation", operation}}, metrics::duration_buckets()).Collect().histogram.sample_count;
  };
  auto waits = [&] { return pool_wait.Collect().histogram.sample_count; };
  const double saved = count("save_start_transaction", "ok"), refused = count("save_start_transaction", "error"),
               read = count("get_connector_id", "ok");
  const auto saves_timed = timed("save_start_transaction");
  const auto waited = waits();

  sync(store.save_start_transaction(3, "CP*", 2, DateTime{2024, 5, 1}, 0, "T", 1));
  EXPECT_THROW(sync(store.save_start_transaction(3, "CP*", 2, DateTime{2024, 5, 1}, 0, "T", 1)), TransactionIdTaken);
  EXPECT_EQ(sync(store.get_connector_id(3, "CP*")), 2);

  EXPECT_EQ(count("save_start_transaction", "ok") - saved, 1);
  EXPECT_EQ(count("save_start_transaction", "error") - refused, 1);
  EXPECT_EQ(count("get_connector_id", "ok") - read, 1);
  EXPECT_EQ(timed("save_start_transaction") - saves_timed, 2u);
  EXPECT_EQ(waits() - waited, 3u);
  std::filesystem::remove_all(dir);
}

TEST(MariaDbPool, DeadConnectionIsReplacedUnnoticed) {
  auto server = MariaDbServer::from_env();
  if (!server) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
  const std::string db = "ocpp_pool_" + std::to_string(::getpid());
  server->admin("CREATE DATABASE " + db);
  {
    SqlStore store(server->url(db, "mariadb"));
    sync(store.initialize());
    // Kill the server side of the pooled connection.
    auto ids = sync(store.database().with_connection(
        [](Connection& c) { return c.query("SELECT CONNECTION_ID()", {}); }));
    ASSERT_EQ(ids.size(), 1u);
    server->admin("KILL " + std::to_string(std::get<std::int64_t>(ids[0][0])));
    sync(store.save_start_transaction(1, "CP*", 1, DateTime{2024, 5, 1}, 0, "T", 1));
    EXPECT_EQ(sync(store.get_connector_id(1, "CP*")), 1);
    EXPECT_EQ(store.database().pool().open_count(), 1u);
  }
  server->admin("DROP DATABASE " + db);
}

TEST(MariaDbPool, OldConnectionsAreRecycled) {
  auto server = MariaDbServer::from_env();
  if (!server) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
  PoolOptions opts;
  opts.recycle = std::chrono::seconds(0);  // every reuse finds the connection too old
  Database db(parse_db_url(server->url("")), opts);
  auto id_of = [&] {
    return std::get<std::int64_t>(sync(db.with_connection([](Connection& c) {
      return c.query("SELECT CONNECTION_ID()", {});
    }))[0][0]);
  };
  const auto first = id_of();
  EXPECT_NE(id_of(), first);
  EXPECT_EQ(db.pool().open_count(), 1u);
}

}  // namespace
}  // namespace ocpp_cs::database::testing
