#pragma once
// The store proxy every caller goes through. In cloud mode it forwards to the transaction store;
// in a local installation there is no store and it answers at once without touching any data.
//
// Answers that can come from a local installation are `Answer<T>`: either the store's own result
// or `LocalTrue` ("true"; a caller that wants a number takes it as 1, see `as_number`).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ocpp_cs/database/tdbhandler.hpp"

namespace ocpp_cs::database {

struct LocalTrue {
  explicit operator bool() const { return true; }
  static constexpr std::int64_t number = 1;
  bool operator==(const LocalTrue&) const = default;
};

template <class T>
using Answer = std::variant<T, LocalTrue>;
using Done = std::monostate;  // the store's "no result"

inline bool is_local(const auto& answer) { return std::holds_alternative<LocalTrue>(answer); }
// A number-valued answer with the local "true" taken as 1.
inline std::int64_t as_number(const Answer<std::int64_t>& a) {
  return is_local(a) ? LocalTrue::number : std::get<std::int64_t>(a);
}
inline std::optional<TxId> as_number(const Answer<std::optional<TxId>>& a) {
  return is_local(a) ? std::optional<TxId>(LocalTrue::number) : std::get<std::optional<TxId>>(a);
}
inline bool as_bool(const Answer<bool>& a) { return is_local(a) || std::get<bool>(a); }

class TransactionDbHandlerProxy {
 public:
  // Local installation: no store.
  TransactionDbHandlerProxy() = default;
  // Cloud mode: forwards to `store`.
  explicit TransactionDbHandlerProxy(std::shared_ptr<TransactionDbHandler> store)
      : store_(std::move(store)) {}

  bool is_local_installation() const { return !store_; }
  TransactionDbHandler* store() const { return store_.get(); }

  Awaitable<Answer<Done>> initialize();
  Awaitable<Answer<Done>> save_start_transaction(TxId t_id, std::string infra_id,
                                                 std::int64_t connector_id, DateTime start_time,
                                                 double meter_start, std::string rfid,
                                                 std::int64_t service_provider,
                                                 std::optional<std::string> emp_id = std::nullopt,
                                                 std::optional<std::string> external_ref = std::nullopt,
                                                 std::optional<std::string> external_infos = std::nullopt);
  Awaitable<Answer<bool>> complete_abnormal_transaction(TxId t_id, std::string infra_id,
                                                        DateTime end_time, double meter_stop);
  Awaitable<Answer<bool>> complete_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                               double meter_stop);
  Awaitable<Answer<Done>> add_signed_start(std::string meter_start_signed, std::string infra_id,
                                           std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<Done>> add_signed_stop(std::string meter_stop_signed, std::string infra_id,
                                          std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<Done>> add_meter_start_raw(double meter_start_raw, std::string infra_id,
                                              std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<Done>> add_meter_start_signed(std::string meter_start_signed, std::string infra_id,
                                                 std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<Done>> add_meter_stop(double meter_stop_raw, std::string meter_stop_signed,
                                         std::string infra_id, std::int64_t connector_id,
                                         TxId t_id = 0);
  Awaitable<Answer<Done>> add_meter_stop_raw(double meter_stop_raw, std::string infra_id,
                                             std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<Done>> add_meter_stop_signed(std::string meter_stop_signed, std::string infra_id,
                                                std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<int>> add_charging_end(DateTime charging_end_time, double meter_stop,
                                          std::string meter_stop_signed, std::string infra_id,
                                          std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<int>> reset_charging_end(std::string infra_id, std::int64_t connector_id,
                                            TxId t_id = 0);
  Awaitable<Answer<int>> add_charging_start(DateTime charging_start_time, std::string infra_id,
                                            std::int64_t connector_id, TxId t_id = 0);
  Awaitable<Answer<std::variant<OcppStartTransaction, int>>> get_dispatch_start_transaction_payload(
      TxId t_id, std::string infra_id);
  Awaitable<Answer<std::variant<OcppTransaction, int>>> get_dispatch_transaction_payload(
      TxId t_id, std::string infra_id);
  Awaitable<Answer<std::int64_t>> get_connector_id(std::optional<TxId> t_id, std::string infra_id);
  Awaitable<Answer<std::optional<TxId>>> get_incomplete_transaction_by_cp_and_connector_id(
      std::string infra_id, std::int64_t connector_id,
      std::optional<DateTime> start_time = std::nullopt);
  // Local installation: the pair (absent, absent).
  Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>>
  get_incomplete_transaction_by_rfid(std::string rfid);
  Awaitable<Answer<std::vector<Transaction>>> get_all_incomplete_transactions();
  Awaitable<Answer<std::vector<Transaction>>> get_incomplete_transactions_from_to(DateTime start,
                                                                                  DateTime end);
  Awaitable<Answer<std::optional<TxId>>> get_remotely_started_transaction(std::string infra_id,
                                                                          std::int64_t connector_id,
                                                                          std::string rfid);
  Awaitable<Answer<std::optional<TxId>>> get_incomplete_transaction_by_external_ref(
      std::string infra_id, std::string external_ref);
  Awaitable<Answer<std::optional<TxId>>> get_incomplete_transaction_by_external_ref_and_emp(
      std::string infra_id, std::string external_ref, std::string emp_id);
  // Local installation: absent (every StartTransaction is new).
  Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string infra_id,
                                                                   std::string rfid,
                                                                   DateTime start_time);
  Awaitable<Answer<Done>> set_transaction_dispatched(TxId t_id, std::string infra_id);
  Awaitable<Answer<Done>> set_transaction_dispatched(std::string t_id, std::string infra_id);
  Awaitable<Answer<Done>> delete_transactions_older_than(DateTime cutoff_date);

 private:
  std::shared_ptr<TransactionDbHandler> store_;
};

// The shared store proxy of the process. Until `install_tadb_handler` runs it is a
// local-installation proxy.
TransactionDbHandlerProxy& tadb_handler();
// Local installation: a proxy without store. Cloud mode: a store for `db_url` (throws
// UnsupportedDatabaseError for an engine it cannot serve; nothing is opened until `initialize`).
void install_tadb_handler(bool local_installation, const std::string& db_url,
                          PoolOptions opts = {});
// Replaces the shared proxy (tests).
void install_tadb_handler(std::unique_ptr<TransactionDbHandlerProxy> proxy);

}  // namespace ocpp_cs::database
