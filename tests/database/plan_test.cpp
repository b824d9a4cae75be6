// Every query the store makes finds its rows through an index: asked of each engine's planner over
// a seeded table, none may read the whole transaction table (the store then slows with every
// stored transaction).
#include "store_fixture.hpp"

#include <mutex>
#include <set>

namespace ocpp_cs::database::testing {
namespace {

struct Statement {
  std::string sql;
  Params params;
};

class PlanTest : public ScratchDatabaseTest {
 protected:
  void SetUp() override {
    if (!open_scratch("ocpp_plan_", "transactions.db")) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
    PoolOptions opts;
    opts.on_statement = [this](std::string_view sql, const Params& params) {
      if (!recording_) return;
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(sql), params});
    };
    store_ = std::make_unique<SqlStore>(url_, opts);
    sync(store_->initialize());
  }
  void TearDown() override {
    store_.reset();
    drop_scratch();
  }

  // A month of a small fleet: 300 charge points, nearly every transaction ended and dispatched,
  // a few ended and waiting for the backend, one open per charge point at most.
  void seed(int rows) {
    sync(store_->database().unit_of_work(true, [rows](Connection& c) {
      for (int i = 0; i < rows; ++i) {
        const std::string infra = "CP" + std::to_string(i % 300) + "*";
        const DateTime start = kT0.plus(std::chrono::minutes(i));
        const bool open = i >= rows - 200;
        const bool dispatched = !open && i % 50 != 0;
        c.execute("INSERT INTO ocpp_transaction (id, infra_id, connector_id, start_time, end_time, meter_start, "
                  "meter_stop, rfid, external_ref, emp_id, dispatched) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {std::int64_t{i + 1}, infra, std::int64_t{1 + i % 2}, start,
                   open ? SqlValue() : SqlValue(start.plus(std::chrono::minutes(30))), 100.0,
                   open ? SqlValue() : SqlValue(200.0), "TAG" + std::to_string(i % 700),
                   "REF" + std::to_string(i), "EMP" + std::to_string(i % 40), std::int64_t{dispatched}});
      }
    }));
    if (server_) sync(store_->database().with_connection([](Connection& c) { c.query("ANALYZE TABLE ocpp_transaction", {}); }));
  }

  // Every operation of the store, each once, with values that find rows and values that do not.
  void run_every_operation() {
    auto& s = *store_;
    const DateTime later = kT0.plus(std::chrono::hours(24 * 40));
    sync(s.save_start_transaction(900001, "CP7*", 1, later, 10.0, "TAGX", 1, "EMP1", "REFX", "{}"));
    sync(s.get_incomplete_transaction_by_cp_and_connector_id("CP7*", 1));
    sync(s.get_incomplete_transaction_by_cp_and_connector_id("CP7*", 1, later));
    sync(s.get_incomplete_transaction_by_rfid("CP7*", "TAGX"));
    sync(s.get_remotely_started_transaction("CP7*", 1, "TAGX"));
    sync(s.get_incomplete_transaction_by_external_ref("CP7*", "REFX"));
    sync(s.get_incomplete_transaction_by_external_ref_and_emp("CP7*", "REFX", "EMP1"));
    sync(s.get_redundant_transaction_by_rfid("CP7*", "TAGX", later));
    sync(s.get_connector_id(900001, "CP7*"));
    sync(s.add_signed_start("OCMF|start", "CP7*", 1, 900001));
    sync(s.add_meter_start_raw(11.0, "CP7*", 1, 900001));
    sync(s.add_meter_start_signed("OCMF|start2", "CP7*", 1, 900001));
    sync(s.add_meter_start_signed("", "CP7*", 1, 900001));
    sync(s.add_charging_start(later, "CP7*", 1, 900001));
    sync(s.add_meter_stop(12.0, "", "CP7*", 1, 900001));
    sync(s.add_meter_stop(13.0, "OCMF|m", "CP7*", 1, 900001));
    sync(s.add_meter_stop_raw(14.0, "CP7*", 1, 900001));
    sync(s.add_meter_stop_signed("OCMF|m2", "CP7*", 1, 900001));
    sync(s.add_meter_stop_signed("", "CP7*", 1, 900001));
    sync(s.add_charging_end(later, 15.0, "", "CP7*", 1, 900001));
    sync(s.add_charging_end(later, 15.0, "OCMF|e", "CP7*", 1, 900001));
    sync(s.reset_charging_end("CP7*", 1, 900001));
    sync(s.add_signed_stop("OCMF|stop", "CP7*", 1, 900001));
    sync(s.add_signed_stop("", "CP7*", 1, 900001));
    sync(s.get_all_incomplete_transactions());
    sync(s.get_incomplete_transactions_from_to(kT0, later));
    sync(s.complete_transaction(900001, "CP7*", later, 20.0));
    sync(s.complete_abnormal_transaction(900001, "CP7*", later, 20.0));
    sync(s.get_dispatch_start_transaction_payload(900001, "CP7*"));
    sync(s.get_dispatch_transaction_payload(900001, "CP7*"));
    sync(s.transaction_state(900001, "CP7*"));
    sync(s.get_undispatched_transactions(50));
    sync(s.count_undispatched_transactions());
    sync(s.set_transaction_dispatched(900001, "CP7*"));
    sync(s.set_transaction_dispatched(std::string("900001"), "CP7*"));
    sync(s.get_transaction(900001, "CP7*"));
    sync(s.delete_transactions_older_than(kT0.plus(std::chrono::hours(1))));
  }

  // The planner's lines for one statement, in the engine's own words.
  std::vector<std::string> plan(const Statement& st) {
    const bool sqlite = !server_;
    return sync(store_->database().with_connection([&](Connection& c) {
      std::vector<std::string> out;
      for (const auto& r : c.query((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + st.sql, st.params)) {
        std::string line;
        for (const auto& v : r) {
          if (const auto* t = std::get_if<std::string>(&v)) line += *t;
          else if (const auto* n = std::get_if<std::int64_t>(&v)) line += std::to_string(*n);
          else line += "NULL";
          line += " | ";
        }
        // SQLite: id, parent, unused, detail. MariaDB: id, select_type, table, type, ...
        const bool full_scan =
            sqlite ? (r.size() >= 4 && std::holds_alternative<std::string>(r[3]) &&
                      std::get<std::string>(r[3]).starts_with("SCAN ") &&
                      std::get<std::string>(r[3]).find("ocpp_transaction") != std::string::npos)
                   : (r.size() >= 4 && r[2] == SqlValue(std::string("ocpp_transaction")) &&
                      (r[3] == SqlValue(std::string("ALL")) || r[3] == SqlValue(std::string("index"))));
        out.push_back((full_scan ? "FULL SCAN: " : "") + line);
      }
      return out;
    }));
  }

  std::unique_ptr<SqlStore> store_;
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::vector<Statement> seen_;
};

TEST_P(PlanTest, NoQueryOfTheStoreReadsTheWholeTransactionTable) {
  seed(3000);
  recording_ = true;
  run_every_operation();
  recording_ = false;

  std::set<std::string> asked;
  int checked = 0;
  for (const auto& st : seen_) {
    // An insert of values reads no rows.
    if (st.sql.starts_with("INSERT") || !asked.insert(st.sql).second) continue;
    ++checked;
    for (const auto& line : plan(st))
      EXPECT_FALSE(line.starts_with("FULL SCAN")) << st.sql << "\n  " << line;
  }
  // The operations above make this many distinct queries; fewer means the recording missed some.
  EXPECT_GE(checked, 30);
}

TEST_P(PlanTest, ADatabaseMadeWithoutTheIndexesGetsThemAtStart) {
  seed(3000);
  // As a database of an earlier version has it: the table and its rows, no secondary index.
  const std::string on_table = server_ ? " ON ocpp_transaction" : "";
  sync(store_->database().with_connection([&](Connection& c) {
    for (const auto& ix : kTransactionIndexes) c.execute_ddl("DROP INDEX " + std::string(ix.name) + on_table);
  }));
  store_.reset();
  store_ = std::make_unique<SqlStore>(url_);
  sync(store_->initialize());
  EXPECT_TRUE(sync(store_->get_transaction(1, "CP0*")).has_value());
  const auto found = sync(store_->get_incomplete_transaction_by_cp_and_connector_id("CP299*", 2));
  EXPECT_TRUE(found.has_value());
  const Statement probe{"SELECT id FROM ocpp_transaction WHERE end_time IS NULL", {}};
  for (const auto& line : plan(probe)) EXPECT_FALSE(line.starts_with("FULL SCAN")) << line;
}

INSTANTIATE_TEST_SUITE_P(Engines, PlanTest, ::testing::Values(Engine::sqlite, Engine::mariadb), engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
