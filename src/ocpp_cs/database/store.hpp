#pragma once
// The transaction store as the rest of the service sees it. A cloud installation keeps its
// transactions in the database; a local installation keeps none and answers every call at once
// without touching any data, its lookups as if the transaction were there (id and connector 1).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ocpp_cs/database/tdbhandler.hpp"

namespace ocpp_cs::database {

class Store {
 public:
  virtual ~Store() = default;

  // False for a local installation: callers that would act on a stored transaction (a dispatch
  // of its record) leave it out.
  virtual bool keeps_transactions() const = 0;

  virtual Awaitable<void> initialize() = 0;

  // ---- updates
  virtual Awaitable<void> save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id,
                                                 DateTime start_time, double meter_start, std::string rfid,
                                                 std::int64_t service_provider,
                                                 std::optional<std::string> emp_id = std::nullopt,
                                                 std::optional<std::string> external_ref = std::nullopt,
                                                 std::optional<std::string> external_infos = std::nullopt) = 0;
  // Whether an open transaction was completed.
  virtual Awaitable<bool> complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                        double meter_stop) = 0;
  virtual Awaitable<bool> complete_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                               double meter_stop) = 0;
  virtual Awaitable<void> add_signed_start(std::string meter_start_signed, std::string infra_id,
                                           std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<void> add_signed_stop(std::string meter_stop_signed, std::string infra_id,
                                          std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<void> add_meter_start_raw(double meter_start_raw, std::string infra_id,
                                              std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<void> add_meter_start_signed(std::string meter_start_signed, std::string infra_id,
                                                 std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<void> add_meter_stop(double meter_stop_raw, std::string meter_stop_signed, std::string infra_id,
                                         std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<void> add_meter_stop_raw(double meter_stop_raw, std::string infra_id, std::int64_t connector_id,
                                             TxId t_id = 0) = 0;
  virtual Awaitable<void> add_meter_stop_signed(std::string meter_stop_signed, std::string infra_id,
                                                std::int64_t connector_id, TxId t_id = 0) = 0;
  // The rows changed.
  virtual Awaitable<int> add_charging_end(DateTime charging_end_time, double meter_stop,
                                          std::string meter_stop_signed, std::string infra_id,
                                          std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<int> reset_charging_end(std::string infra_id, std::int64_t connector_id, TxId t_id = 0) = 0;
  virtual Awaitable<int> add_charging_start(DateTime charging_start_time, std::string infra_id,
                                            std::int64_t connector_id, TxId t_id = 0) = 0;

  // ---- dispatch payloads; absent when there is no such row (or no store)
  virtual Awaitable<std::optional<OcppStartTransaction>> get_dispatch_start_transaction_payload(
      TxId t_id, std::string infra_id) = 0;
  // Throws model::ReadError when the row is not complete (no end time or no stop value).
  virtual Awaitable<std::optional<OcppTransaction>> get_dispatch_transaction_payload(TxId t_id,
                                                                                     std::string infra_id) = 0;

  // ---- queries
  // -1 when the transaction is not known.
  virtual Awaitable<std::int64_t> get_connector_id(std::optional<TxId> t_id, std::string infra_id) = 0;
  virtual Awaitable<std::optional<TxId>> get_incomplete_transaction_by_cp_and_connector_id(
      std::string infra_id, std::int64_t connector_id, std::optional<DateTime> start_time = std::nullopt) = 0;
  // The open transaction of an id tag and its connector.
  // The open transaction of that id tag on that charge point.
  virtual Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> get_incomplete_transaction_by_rfid(
      std::string infra_id, std::string rfid) = 0;
  virtual Awaitable<std::vector<Transaction>> get_all_incomplete_transactions() = 0;
  virtual Awaitable<std::vector<Transaction>> get_incomplete_transactions_from_to(DateTime start, DateTime end) = 0;
  virtual Awaitable<std::optional<TxId>> get_remotely_started_transaction(std::string infra_id,
                                                                          std::int64_t connector_id,
                                                                          std::string rfid) = 0;
  virtual Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref(std::string infra_id,
                                                                                    std::string external_ref) = 0;
  virtual Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref_and_emp(
      std::string infra_id, std::string external_ref, std::string emp_id) = 0;
  // An open transaction of the same id tag and start: a StartTransaction sent again.
  virtual Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string infra_id, std::string rfid,
                                                                           DateTime start_time) = 0;
  // The id as the number or as the decimal text the completed-transaction payload carries.
  virtual Awaitable<void> set_transaction_dispatched(TxId t_id, std::string infra_id) = 0;
  virtual Awaitable<void> set_transaction_dispatched(std::string t_id, std::string infra_id) = 0;
  // Deletes the dispatched transactions that ended before the cut-off; answers how many
  // undispatched ones ended before it (kept).
  virtual Awaitable<std::int64_t> delete_transactions_older_than(DateTime cutoff_date) = 0;
  // Where the row stands for billing; absent when there is none (or nothing is stored).
  virtual Awaitable<std::optional<TransactionState>> transaction_state(TxId, std::string) { co_return std::nullopt; }
  // Complete transactions the backend has not accepted yet, the earliest ended first.
  virtual Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t) {
    co_return std::vector<OcppTransaction>{};
  }
  virtual Awaitable<std::int64_t> count_undispatched_transactions() { co_return 0; }
  // Throws when the store cannot answer now (readiness probes).
  virtual Awaitable<void> ping() = 0;
};

// A local installation: no store.
class LocalStore final : public Store {
 public:
  bool keeps_transactions() const override { return false; }
  Awaitable<void> initialize() override;
  Awaitable<void> save_start_transaction(TxId, std::string, std::int64_t, DateTime, double, std::string, std::int64_t,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>) override;
  Awaitable<bool> complete_abnormal_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<bool> complete_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<void> add_signed_start(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_signed_stop(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop(double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_end(DateTime, double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> reset_charging_end(std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_start(DateTime, std::string, std::int64_t, TxId) override;
  Awaitable<std::optional<OcppStartTransaction>> get_dispatch_start_transaction_payload(TxId, std::string) override;
  Awaitable<std::optional<OcppTransaction>> get_dispatch_transaction_payload(TxId, std::string) override;
  Awaitable<std::int64_t> get_connector_id(std::optional<TxId>, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_cp_and_connector_id(std::string, std::int64_t,
                                                                                   std::optional<DateTime>) override;
  Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> get_incomplete_transaction_by_rfid(
      std::string, std::string) override;
  Awaitable<std::vector<Transaction>> get_all_incomplete_transactions() override;
  Awaitable<std::vector<Transaction>> get_incomplete_transactions_from_to(DateTime, DateTime) override;
  Awaitable<std::optional<TxId>> get_remotely_started_transaction(std::string, std::int64_t, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref(std::string, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref_and_emp(std::string, std::string,
                                                                                    std::string) override;
  Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string, std::string, DateTime) override;
  Awaitable<void> set_transaction_dispatched(TxId, std::string) override;
  Awaitable<void> set_transaction_dispatched(std::string, std::string) override;
  Awaitable<std::int64_t> delete_transactions_older_than(DateTime) override;
  Awaitable<void> ping() override;
};

// A cloud installation: the transaction store in the database.
class CloudStore final : public Store {
 public:
  explicit CloudStore(std::shared_ptr<TransactionDbHandler> handler) : handler_(std::move(handler)) {}
  TransactionDbHandler& handler() const { return *handler_; }

  bool keeps_transactions() const override { return true; }
  Awaitable<void> initialize() override;
  Awaitable<void> save_start_transaction(TxId, std::string, std::int64_t, DateTime, double, std::string, std::int64_t,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>) override;
  Awaitable<bool> complete_abnormal_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<bool> complete_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<void> add_signed_start(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_signed_stop(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop(double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_end(DateTime, double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> reset_charging_end(std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_start(DateTime, std::string, std::int64_t, TxId) override;
  Awaitable<std::optional<OcppStartTransaction>> get_dispatch_start_transaction_payload(TxId, std::string) override;
  Awaitable<std::optional<OcppTransaction>> get_dispatch_transaction_payload(TxId, std::string) override;
  Awaitable<std::int64_t> get_connector_id(std::optional<TxId>, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_cp_and_connector_id(std::string, std::int64_t,
                                                                                   std::optional<DateTime>) override;
  Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> get_incomplete_transaction_by_rfid(
      std::string, std::string) override;
  Awaitable<std::vector<Transaction>> get_all_incomplete_transactions() override;
  Awaitable<std::vector<Transaction>> get_incomplete_transactions_from_to(DateTime, DateTime) override;
  Awaitable<std::optional<TxId>> get_remotely_started_transaction(std::string, std::int64_t, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref(std::string, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref_and_emp(std::string, std::string,
                                                                                    std::string) override;
  Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string, std::string, DateTime) override;
  Awaitable<void> set_transaction_dispatched(TxId, std::string) override;
  Awaitable<void> set_transaction_dispatched(std::string, std::string) override;
  Awaitable<std::int64_t> delete_transactions_older_than(DateTime) override;
  Awaitable<std::optional<TransactionState>> transaction_state(TxId, std::string) override;
  Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t limit) override;
  Awaitable<std::int64_t> count_undispatched_transactions() override;
  Awaitable<void> ping() override;

 private:
  std::shared_ptr<TransactionDbHandler> handler_;
};

// The store of the running process, for the parts that are not handed one (API endpoints,
// periodic jobs). Until `install_tadb_handler` runs it is a local one.
Store& tadb_handler();
std::shared_ptr<Store> shared_tadb_handler();
// Local installation: no store. Cloud mode: a store for `db_url` (throws UnsupportedDatabaseError
// for an engine it cannot serve; nothing is opened until `initialize`).
void install_tadb_handler(bool local_installation, const std::string& db_url, PoolOptions opts = {});
// Replaces the shared store (tests).
void install_tadb_handler(std::shared_ptr<Store> store);

}  // namespace ocpp_cs::database
