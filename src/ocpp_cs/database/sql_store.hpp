#pragma once
// The transaction store of cloud mode: owns table `ocpp_transaction`. Every operation is one unit
// of work on its own pooled connection and runs off the event loop; the awaiting task resumes on
// its loop. Each is counted and timed under its name.
#include <memory>
#include <optional>
#include <string>

#include "ocpp_cs/database/store.hpp"

namespace ocpp_cs::database {

struct StoreOperationMetrics;

class SqlStore final : public Store {
 public:
  // Reads the connection string; throws UnsupportedDatabaseError for an engine it cannot serve.
  // Counts its operations into the families of `opts.metrics`.
  explicit SqlStore(const std::string& db_url, PoolOptions opts = {});
  ~SqlStore() override;

  bool keeps_transactions() const override { return true; }
  Awaitable<void> initialize() override;

  // ---- updates
  // Throws TransactionIdTaken when a row of that id and charge point exists.
  Awaitable<void> save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id,
                                         DateTime start_time, double meter_start, std::string rfid,
                                         std::int64_t service_provider,
                                         std::optional<std::string> emp_id = std::nullopt,
                                         std::optional<std::string> external_ref = std::nullopt,
                                         std::optional<std::string> external_infos = std::nullopt) override;
  Awaitable<bool> complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                double meter_stop) override;
  // False when there is no such row. A row that is complete already is left as it is.
  Awaitable<bool> complete_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                       double meter_stop) override;
  Awaitable<void> add_signed_start(std::string meter_start_signed, std::string infra_id,
                                   std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_signed_stop(std::string meter_stop_signed, std::string infra_id,
                                  std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_meter_start_raw(double meter_start_raw, std::string infra_id,
                                      std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_meter_start_signed(std::string meter_start_signed, std::string infra_id,
                                         std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_meter_stop(double meter_stop_raw, std::string meter_stop_signed,
                                 std::string infra_id, std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_meter_stop_raw(double meter_stop_raw, std::string infra_id,
                                     std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<void> add_meter_stop_signed(std::string meter_stop_signed, std::string infra_id,
                                        std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<int> add_charging_end(DateTime charging_end_time, double meter_stop,
                                  std::string meter_stop_signed, std::string infra_id,
                                  std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<int> reset_charging_end(std::string infra_id, std::int64_t connector_id, TxId t_id = 0) override;
  Awaitable<int> add_charging_start(DateTime charging_start_time, std::string infra_id,
                                    std::int64_t connector_id, TxId t_id = 0) override;

  // ---- dispatch payloads; absent when the row does not exist
  Awaitable<std::optional<OcppStartTransaction>> get_dispatch_start_transaction_payload(
      TxId t_id, std::string infra_id) override;
  // Throws model::ReadError when the row is not complete (no end time or no stop value).
  Awaitable<std::optional<OcppTransaction>> get_dispatch_transaction_payload(TxId t_id,
                                                                             std::string infra_id) override;

  // ---- queries
  Awaitable<std::int64_t> get_connector_id(std::optional<TxId> t_id, std::string infra_id) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_cp_and_connector_id(
      std::string infra_id, std::int64_t connector_id,
      std::optional<DateTime> start_time = std::nullopt) override;
  // The open transaction of that id tag on that charge point.
  Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>>
  get_incomplete_transaction_by_rfid(std::string infra_id, std::string rfid) override;
  Awaitable<std::vector<Transaction>> get_all_incomplete_transactions() override;
  Awaitable<std::vector<Transaction>> get_incomplete_transactions_from_to(DateTime start,
                                                                          DateTime end) override;
  Awaitable<std::optional<TxId>> get_remotely_started_transaction(std::string infra_id,
                                                                  std::int64_t connector_id,
                                                                  std::string rfid) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref(
      std::string infra_id, std::string external_ref) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref_and_emp(
      std::string infra_id, std::string external_ref, std::string emp_id) override;
  Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string infra_id,
                                                                   std::string rfid,
                                                                   DateTime start_time) override;
  // The id as the number or as the decimal text the completed-transaction payload carries.
  Awaitable<void> set_transaction_dispatched(TxId t_id, std::string infra_id) override;
  Awaitable<void> set_transaction_dispatched(std::string t_id, std::string infra_id) override;
  // Deletes the dispatched transactions that ended before the cut-off; answers how many
  // undispatched ones ended before it (kept: the row is their only record).
  Awaitable<std::int64_t> delete_transactions_older_than(DateTime cutoff_date) override;
  // Absent when there is no such row.
  Awaitable<std::optional<TransactionState>> transaction_state(TxId t_id, std::string infra_id) override;
  // Complete transactions the backend has not accepted yet, the earliest ended first.
  Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t limit) override;
  Awaitable<std::int64_t> count_undispatched_transactions() override;
  // One round trip to the database (readiness probes).
  Awaitable<void> ping() override;

  // One row by its key, for inspection (tests, tools); absent when there is none.
  Awaitable<std::optional<Transaction>> get_transaction(TxId t_id, std::string infra_id);

  Database& database() { return *db_; }

 private:
  enum class Amend { done, no_transaction, not_found, already_set };
  Awaitable<Amend> amend(TxId t_id, std::string infra_id, std::string sql, Params params);
  void finish_amendment(Amend outcome, bool signed_start, const std::string& message);
  Awaitable<void> mark_dispatched(TxId t_id, std::string infra_id);
  Awaitable<std::optional<TxId>> single_id(std::string sql, Params params,
                                           std::string several_msg, std::string none_msg);

  std::unique_ptr<Database> db_;
  std::unique_ptr<StoreOperationMetrics> metrics_;
};

// Local installation: a LocalStore. Cloud mode: a store for `db_url` (throws
// UnsupportedDatabaseError for an engine it cannot serve; nothing is opened until `initialize`).
std::shared_ptr<Store> open_store(bool local_installation, const std::string& db_url, PoolOptions opts = {});

}  // namespace ocpp_cs::database