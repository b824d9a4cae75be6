#include "ocpp_cs/database/store.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "base/metrics.hpp"

namespace ocpp_cs::database {

// ---- local installation: nothing kept; lookups answer as if the transaction were there --------

namespace {
constexpr TxId kLocalAnswer = 1;
}  // namespace

Awaitable<void> LocalStore::initialize() { co_return; }
Awaitable<void> LocalStore::save_start_transaction(TxId, std::string, std::int64_t, DateTime, double, std::string,
                                                   std::int64_t, std::optional<std::string>,
                                                   std::optional<std::string>, std::optional<std::string>) {
  co_return;
}
Awaitable<bool> LocalStore::complete_abnormal_transaction(TxId, std::string, DateTime, double) { co_return true; }
Awaitable<bool> LocalStore::complete_transaction(TxId, std::string, DateTime, double) { co_return true; }
Awaitable<void> LocalStore::add_signed_start(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_signed_stop(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_start_raw(double, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_start_signed(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop(double, std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop_raw(double, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop_signed(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<int> LocalStore::add_charging_end(DateTime, double, std::string, std::string, std::int64_t, TxId) {
  co_return 1;
}
Awaitable<int> LocalStore::reset_charging_end(std::string, std::int64_t, TxId) { co_return 1; }
Awaitable<int> LocalStore::add_charging_start(DateTime, std::string, std::int64_t, TxId) { co_return 1; }
Awaitable<std::optional<OcppStartTransaction>> LocalStore::get_dispatch_start_transaction_payload(TxId, std::string) {
  co_return std::nullopt;
}
Awaitable<std::optional<OcppTransaction>> LocalStore::get_dispatch_transaction_payload(TxId, std::string) {
  co_return std::nullopt;
}
Awaitable<std::int64_t> LocalStore::get_connector_id(std::optional<TxId>, std::string) { co_return kLocalAnswer; }
Awaitable<std::optional<TxId>> LocalStore::get_incomplete_transaction_by_cp_and_connector_id(std::string, std::int64_t,
                                                                                             std::optional<DateTime>) {
  co_return kLocalAnswer;
}
Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> LocalStore::get_incomplete_transaction_by_rfid(
    std::string, std::string) {
  co_return std::pair<std::optional<TxId>, std::optional<std::int64_t>>{};
}
Awaitable<std::vector<Transaction>> LocalStore::get_all_incomplete_transactions() {
  co_return std::vector<Transaction>{};
}
Awaitable<std::vector<Transaction>> LocalStore::get_incomplete_transactions_from_to(DateTime, DateTime) {
  co_return std::vector<Transaction>{};
}
Awaitable<std::optional<TxId>> LocalStore::get_remotely_started_transaction(std::string, std::int64_t, std::string) {
  co_return kLocalAnswer;
}
Awaitable<std::optional<TxId>> LocalStore::get_incomplete_transaction_by_external_ref(std::string, std::string) {
  co_return kLocalAnswer;
}
Awaitable<std::optional<TxId>> LocalStore::get_incomplete_transaction_by_external_ref_and_emp(std::string, std::string,
                                                                                              std::string) {
  co_return kLocalAnswer;
}
Awaitable<std::optional<TxId>> LocalStore::get_redundant_transaction_by_rfid(std::string, std::string, DateTime) {
  co_return std::nullopt;  // every StartTransaction is new
}
Awaitable<void> LocalStore::set_transaction_dispatched(TxId, std::string) { co_return; }
Awaitable<void> LocalStore::set_transaction_dispatched(std::string, std::string) { co_return; }
Awaitable<std::int64_t> LocalStore::delete_transactions_older_than(DateTime) { co_return 0; }
Awaitable<void> LocalStore::ping() { co_return; }

// ---- cloud installation: the database ----------------------------------------------------------
// Each operation is counted and timed under its name; the frame this takes per call is little
// beside the operation's trip to a worker thread.

namespace {

// One operation's metrics, made where it is named: the name is the only list of operations.
struct Op {
  std::string_view name;
  metrics::LazyMetric<prometheus::Counter> done, failed;
  metrics::LazyMetric<prometheus::Histogram> duration;
};

template <std::size_t N>
struct OpName {
  char text[N];
  constexpr OpName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <OpName name>
Op& op() {
  static Op o{std::string_view(name.text, sizeof(name.text) - 1), {}, {}, {}};
  return o;
}

template <class T>
Awaitable<T> timed(Op& m, Awaitable<T> operation) {
  const metrics::Stopwatch took;
  auto count = [&](metrics::LazyMetric<prometheus::Counter>& counter, const char* result) {
    counter.get([&]() -> prometheus::Counter& {
      return metrics::store_operations().Add({{"operation", std::string(m.name)}, {"result", result}});
    }).Increment();
    m.duration.get([&]() -> prometheus::Histogram& {
      return metrics::store_operation_durations().Add({{"operation", std::string(m.name)}}, metrics::duration_buckets());
    }).Observe(took.seconds());
  };
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      count(m.done, "ok");
    } else {
      T result = co_await std::move(operation);
      count(m.done, "ok");
      co_return result;
    }
  } catch (...) {
    count(m.failed, "error");
    throw;
  }
}

}  // namespace

Awaitable<void> CloudStore::initialize() { return timed(op<"initialize">(), handler_->initialize()); }
Awaitable<void> CloudStore::save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id,
                                                   DateTime start_time, double meter_start, std::string rfid,
                                                   std::int64_t service_provider, std::optional<std::string> emp_id,
                                                   std::optional<std::string> external_ref,
                                                   std::optional<std::string> external_infos) {
  return timed(op<"save_start_transaction">(),
               handler_->save_start_transaction(t_id, std::move(infra_id), connector_id, start_time, meter_start,
                                                std::move(rfid), service_provider, std::move(emp_id),
                                                std::move(external_ref), std::move(external_infos)));
}
Awaitable<bool> CloudStore::complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                          double meter_stop) {
  return timed(op<"complete_abnormal_transaction">(),
               handler_->complete_abnormal_transaction(t_id, std::move(infra_id), end_time, meter_stop));
}
Awaitable<bool> CloudStore::complete_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                 double meter_stop) {
  return timed(op<"complete_transaction">(),
               handler_->complete_transaction(t_id, std::move(infra_id), end_time, meter_stop));
}
Awaitable<void> CloudStore::add_signed_start(std::string signed_value, std::string infra_id, std::int64_t connector_id,
                                             TxId t_id) {
  return timed(op<"add_signed_start">(),
               handler_->add_signed_start(std::move(signed_value), std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_signed_stop(std::string signed_value, std::string infra_id, std::int64_t connector_id,
                                            TxId t_id) {
  return timed(op<"add_signed_stop">(),
               handler_->add_signed_stop(std::move(signed_value), std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_meter_start_raw(double raw, std::string infra_id, std::int64_t connector_id,
                                                TxId t_id) {
  return timed(op<"add_meter_start_raw">(), handler_->add_meter_start_raw(raw, std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_meter_start_signed(std::string signed_value, std::string infra_id,
                                                   std::int64_t connector_id, TxId t_id) {
  return timed(op<"add_meter_start_signed">(),
               handler_->add_meter_start_signed(std::move(signed_value), std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_meter_stop(double raw, std::string signed_value, std::string infra_id,
                                           std::int64_t connector_id, TxId t_id) {
  return timed(op<"add_meter_stop">(),
               handler_->add_meter_stop(raw, std::move(signed_value), std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_meter_stop_raw(double raw, std::string infra_id, std::int64_t connector_id,
                                               TxId t_id) {
  return timed(op<"add_meter_stop_raw">(), handler_->add_meter_stop_raw(raw, std::move(infra_id), connector_id, t_id));
}
Awaitable<void> CloudStore::add_meter_stop_signed(std::string signed_value, std::string infra_id,
                                                  std::int64_t connector_id, TxId t_id) {
  return timed(op<"add_meter_stop_signed">(),
               handler_->add_meter_stop_signed(std::move(signed_value), std::move(infra_id), connector_id, t_id));
}
Awaitable<int> CloudStore::add_charging_end(DateTime end_time, double meter_stop, std::string signed_value,
                                            std::string infra_id, std::int64_t connector_id, TxId t_id) {
  return timed(op<"add_charging_end">(), handler_->add_charging_end(end_time, meter_stop, std::move(signed_value),
                                                                std::move(infra_id), connector_id, t_id));
}
Awaitable<int> CloudStore::reset_charging_end(std::string infra_id, std::int64_t connector_id, TxId t_id) {
  return timed(op<"reset_charging_end">(), handler_->reset_charging_end(std::move(infra_id), connector_id, t_id));
}
Awaitable<int> CloudStore::add_charging_start(DateTime start_time, std::string infra_id, std::int64_t connector_id,
                                              TxId t_id) {
  return timed(op<"add_charging_start">(),
               handler_->add_charging_start(start_time, std::move(infra_id), connector_id, t_id));
}
Awaitable<std::optional<OcppStartTransaction>> CloudStore::get_dispatch_start_transaction_payload(
    TxId t_id, std::string infra_id) {
  auto found = co_await timed(op<"get_dispatch_start_transaction_payload">(),
                              handler_->get_dispatch_start_transaction_payload(t_id, std::move(infra_id)));
  if (auto* payload = std::get_if<OcppStartTransaction>(&found)) co_return std::move(*payload);
  co_return std::nullopt;
}
Awaitable<std::optional<OcppTransaction>> CloudStore::get_dispatch_transaction_payload(TxId t_id,
                                                                                       std::string infra_id) {
  auto found = co_await timed(op<"get_dispatch_transaction_payload">(),
                              handler_->get_dispatch_transaction_payload(t_id, std::move(infra_id)));
  if (auto* payload = std::get_if<OcppTransaction>(&found)) co_return std::move(*payload);
  co_return std::nullopt;
}
Awaitable<std::int64_t> CloudStore::get_connector_id(std::optional<TxId> t_id, std::string infra_id) {
  return timed(op<"get_connector_id">(), handler_->get_connector_id(t_id, std::move(infra_id)));
}
Awaitable<std::optional<TxId>> CloudStore::get_incomplete_transaction_by_cp_and_connector_id(
    std::string infra_id, std::int64_t connector_id, std::optional<DateTime> start_time) {
  return timed(
      op<"get_incomplete_transaction_by_cp_and_connector_id">(),
      handler_->get_incomplete_transaction_by_cp_and_connector_id(std::move(infra_id), connector_id, start_time));
}
Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> CloudStore::get_incomplete_transaction_by_rfid(
    std::string infra_id, std::string rfid) {
  return timed(op<"get_incomplete_transaction_by_rfid">(),
               handler_->get_incomplete_transaction_by_rfid(std::move(infra_id), std::move(rfid)));
}
Awaitable<std::vector<Transaction>> CloudStore::get_all_incomplete_transactions() {
  return timed(op<"get_all_incomplete_transactions">(), handler_->get_all_incomplete_transactions());
}
Awaitable<std::vector<Transaction>> CloudStore::get_incomplete_transactions_from_to(DateTime start, DateTime end) {
  return timed(op<"get_incomplete_transactions_from_to">(), handler_->get_incomplete_transactions_from_to(start, end));
}
Awaitable<std::optional<TxId>> CloudStore::get_remotely_started_transaction(std::string infra_id,
                                                                            std::int64_t connector_id,
                                                                            std::string rfid) {
  return timed(op<"get_remotely_started_transaction">(),
               handler_->get_remotely_started_transaction(std::move(infra_id), connector_id, std::move(rfid)));
}
Awaitable<std::optional<TxId>> CloudStore::get_incomplete_transaction_by_external_ref(std::string infra_id,
                                                                                      std::string external_ref) {
  return timed(op<"get_incomplete_transaction_by_external_ref">(),
               handler_->get_incomplete_transaction_by_external_ref(std::move(infra_id), std::move(external_ref)));
}
Awaitable<std::optional<TxId>> CloudStore::get_incomplete_transaction_by_external_ref_and_emp(
    std::string infra_id, std::string external_ref, std::string emp_id) {
  return timed(op<"get_incomplete_transaction_by_external_ref_and_emp">(),
               handler_->get_incomplete_transaction_by_external_ref_and_emp(
                   std::move(infra_id), std::move(external_ref), std::move(emp_id)));
}
Awaitable<std::optional<TxId>> CloudStore::get_redundant_transaction_by_rfid(std::string infra_id, std::string rfid,
                                                                             DateTime start_time) {
  return timed(op<"get_redundant_transaction_by_rfid">(),
               handler_->get_redundant_transaction_by_rfid(std::move(infra_id), std::move(rfid), start_time));
}
Awaitable<void> CloudStore::set_transaction_dispatched(TxId t_id, std::string infra_id) {
  return timed(op<"set_transaction_dispatched">(), handler_->set_transaction_dispatched(t_id, std::move(infra_id)));
}
Awaitable<void> CloudStore::set_transaction_dispatched(std::string t_id, std::string infra_id) {
  return timed(op<"set_transaction_dispatched">(),
               handler_->set_transaction_dispatched(std::move(t_id), std::move(infra_id)));
}
Awaitable<std::int64_t> CloudStore::delete_transactions_older_than(DateTime cutoff_date) {
  return timed(op<"delete_transactions_older_than">(), handler_->delete_transactions_older_than(cutoff_date));
}
Awaitable<std::optional<TransactionState>> CloudStore::transaction_state(TxId t_id, std::string infra_id) {
  return timed(op<"transaction_state">(), handler_->transaction_state(t_id, std::move(infra_id)));
}
Awaitable<std::vector<OcppTransaction>> CloudStore::get_undispatched_transactions(std::size_t limit) {
  return timed(op<"get_undispatched_transactions">(), handler_->get_undispatched_transactions(limit));
}
Awaitable<std::int64_t> CloudStore::count_undispatched_transactions() {
  return timed(op<"count_undispatched_transactions">(), handler_->count_undispatched_transactions());
}
Awaitable<void> CloudStore::ping() { return handler_->ping(); }

// ---- the process's store ------------------------------------------------------------------------

namespace {
std::shared_ptr<Store>& shared_store() {
  static std::shared_ptr<Store> s = std::make_shared<LocalStore>();
  return s;
}
}  // namespace

Store& tadb_handler() { return *shared_store(); }
std::shared_ptr<Store> shared_tadb_handler() { return shared_store(); }

void install_tadb_handler(bool local_installation, const std::string& db_url, PoolOptions opts) {
  if (local_installation) shared_store() = std::make_shared<LocalStore>();
  else shared_store() = std::make_shared<CloudStore>(std::make_shared<TransactionDbHandler>(db_url, opts));
}

void install_tadb_handler(std::shared_ptr<Store> store) { shared_store() = std::move(store); }

}  // namespace ocpp_cs::database
