#pragma once
// The transaction store as the rest of the service sees it: one interface, implemented once by a
// local installation (no data: every call answered at once, lookups as if the transaction were
// there, id and connector 1) and once by the SQL store of cloud mode (SQLite or MariaDB).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/datetime.hpp"
#include "model/backend/requests.hpp"
#include "ocpp_cs/database/base_orm.hpp"
#include "ocpp_cs/database/models.hpp"

namespace ocpp_cs::database {

using model::backend::requests::OcppStartTransaction;
using model::backend::requests::OcppTransaction;

template <class T>
using Awaitable = boost::asio::awaitable<T>;
using TxId = std::int64_t;

// A new transaction's id is already the key of a stored row: the caller draws another.
struct TransactionIdTaken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a stored transaction stands for billing.
struct TransactionState {
  bool complete = false;    // has its end
  bool dispatched = false;  // the backend accepted its record
};


class Store {
 public:
  virtual ~Store() = default;

  // False for a local installation: callers that would act on a stored transaction (a dispatch
  // of its record) leave it out.
  virtual bool keeps_transactions() const = 0;

  virtual Awaitable<void> initialize() = 0;

  // ---- updates
  // Throws TransactionIdTaken when a row of that id and charge point exists.
  virtual Awaitable<void> save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id,
                                                 DateTime start_time, double meter_start, std::string rfid,
                                                 std::int64_t service_provider,
                                                 std::optional<std::string> emp_id = std::nullopt,
                                                 std::optional<std::string> external_ref = std::nullopt,
                                                 std::optional<std::string> external_infos = std::nullopt) = 0;
  // Whether an open transaction was completed.
  virtual Awaitable<bool> complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                        double meter_stop) = 0;
  // False when there is no such row. A row that is complete already is left as it is.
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
  // The open transaction of that id tag on that charge point, and its connector.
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
  // undispatched ones ended before it (kept: the row is their only record).
  virtual Awaitable<std::int64_t> delete_transactions_older_than(DateTime cutoff_date) = 0;
  // Where the row stands for billing; absent when there is none (or nothing is stored).
  virtual Awaitable<std::optional<TransactionState>> transaction_state(TxId t_id, std::string infra_id) = 0;
  // Complete transactions the backend has not accepted yet, the earliest ended first.
  virtual Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t limit) = 0;
  virtual Awaitable<std::int64_t> count_undispatched_transactions() = 0;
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
  Awaitable<std::optional<TransactionState>> transaction_state(TxId, std::string) override;
  Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t) override;
  Awaitable<std::int64_t> count_undispatched_transactions() override;
  Awaitable<void> ping() override;
};

}  // namespace ocpp_cs::database
