#include "ocpp_cs/database/proxy.hpp"

namespace ocpp_cs::database {

Awaitable<Answer<Done>> TransactionDbHandlerProxy::initialize() {
  if (!store_) co_return LocalTrue{};
  co_await store_->initialize();
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id, DateTime start_time, double meter_start, std::string rfid, std::int64_t service_provider, std::optional<std::string> emp_id, std::optional<std::string> external_ref, std::optional<std::string> external_infos) {
  if (!store_) co_return LocalTrue{};
  co_await store_->save_start_transaction(std::move(t_id), std::move(infra_id), std::move(connector_id), std::move(start_time), std::move(meter_start), std::move(rfid), std::move(service_provider), std::move(emp_id), std::move(external_ref), std::move(external_infos));
  co_return Done{};
}

Awaitable<Answer<bool>> TransactionDbHandlerProxy::complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time, double meter_stop) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->complete_abnormal_transaction(std::move(t_id), std::move(infra_id), std::move(end_time), std::move(meter_stop));
}

Awaitable<Answer<bool>> TransactionDbHandlerProxy::complete_transaction(TxId t_id, std::string infra_id, DateTime end_time, double meter_stop) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->complete_transaction(std::move(t_id), std::move(infra_id), std::move(end_time), std::move(meter_stop));
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_signed_start(std::string meter_start_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_signed_start(std::move(meter_start_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_signed_stop(std::string meter_stop_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_signed_stop(std::move(meter_stop_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_meter_start_raw(double meter_start_raw, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_meter_start_raw(std::move(meter_start_raw), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_meter_start_signed(std::string meter_start_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_meter_start_signed(std::move(meter_start_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_meter_stop(double meter_stop_raw, std::string meter_stop_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_meter_stop(std::move(meter_stop_raw), std::move(meter_stop_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_meter_stop_raw(double meter_stop_raw, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_meter_stop_raw(std::move(meter_stop_raw), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::add_meter_stop_signed(std::string meter_stop_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->add_meter_stop_signed(std::move(meter_stop_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
  co_return Done{};
}

Awaitable<Answer<int>> TransactionDbHandlerProxy::add_charging_end(DateTime charging_end_time, double meter_stop, std::string meter_stop_signed, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->add_charging_end(std::move(charging_end_time), std::move(meter_stop), std::move(meter_stop_signed), std::move(infra_id), std::move(connector_id), std::move(t_id));
}

Awaitable<Answer<int>> TransactionDbHandlerProxy::reset_charging_end(std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->reset_charging_end(std::move(infra_id), std::move(connector_id), std::move(t_id));
}

Awaitable<Answer<int>> TransactionDbHandlerProxy::add_charging_start(DateTime charging_start_time, std::string infra_id, std::int64_t connector_id, TxId t_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->add_charging_start(std::move(charging_start_time), std::move(infra_id), std::move(connector_id), std::move(t_id));
}

Awaitable<Answer<std::variant<OcppStartTransaction, int>>> TransactionDbHandlerProxy::get_dispatch_start_transaction_payload(TxId t_id, std::string infra_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_dispatch_start_transaction_payload(std::move(t_id), std::move(infra_id));
}

Awaitable<Answer<std::variant<OcppTransaction, int>>> TransactionDbHandlerProxy::get_dispatch_transaction_payload(TxId t_id, std::string infra_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_dispatch_transaction_payload(std::move(t_id), std::move(infra_id));
}

Awaitable<Answer<std::int64_t>> TransactionDbHandlerProxy::get_connector_id(std::optional<TxId> t_id, std::string infra_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_connector_id(std::move(t_id), std::move(infra_id));
}

Awaitable<Answer<std::optional<TxId>>> TransactionDbHandlerProxy::get_incomplete_transaction_by_cp_and_connector_id(std::string infra_id, std::int64_t connector_id, std::optional<DateTime> start_time) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_incomplete_transaction_by_cp_and_connector_id(std::move(infra_id), std::move(connector_id), std::move(start_time));
}

Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> TransactionDbHandlerProxy::get_incomplete_transaction_by_rfid(std::string rfid) {
  if (!store_) co_return std::pair<std::optional<TxId>, std::optional<std::int64_t>>{};
  co_return co_await store_->get_incomplete_transaction_by_rfid(std::move(rfid));
}

Awaitable<Answer<std::vector<Transaction>>> TransactionDbHandlerProxy::get_all_incomplete_transactions() {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_all_incomplete_transactions();
}

Awaitable<Answer<std::vector<Transaction>>> TransactionDbHandlerProxy::get_incomplete_transactions_from_to(DateTime start, DateTime end) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_incomplete_transactions_from_to(std::move(start), std::move(end));
}

Awaitable<Answer<std::optional<TxId>>> TransactionDbHandlerProxy::get_remotely_started_transaction(std::string infra_id, std::int64_t connector_id, std::string rfid) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_remotely_started_transaction(std::move(infra_id), std::move(connector_id), std::move(rfid));
}

Awaitable<Answer<std::optional<TxId>>> TransactionDbHandlerProxy::get_incomplete_transaction_by_external_ref(std::string infra_id, std::string external_ref) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_incomplete_transaction_by_external_ref(std::move(infra_id), std::move(external_ref));
}

Awaitable<Answer<std::optional<TxId>>> TransactionDbHandlerProxy::get_incomplete_transaction_by_external_ref_and_emp(std::string infra_id, std::string external_ref, std::string emp_id) {
  if (!store_) co_return LocalTrue{};
  co_return co_await store_->get_incomplete_transaction_by_external_ref_and_emp(std::move(infra_id), std::move(external_ref), std::move(emp_id));
}

Awaitable<std::optional<TxId>> TransactionDbHandlerProxy::get_redundant_transaction_by_rfid(std::string infra_id, std::string rfid, DateTime start_time) {
  if (!store_) co_return std::nullopt;
  co_return co_await store_->get_redundant_transaction_by_rfid(std::move(infra_id), std::move(rfid), std::move(start_time));
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::set_transaction_dispatched(TxId t_id, std::string infra_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->set_transaction_dispatched(std::move(t_id), std::move(infra_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::set_transaction_dispatched(std::string t_id, std::string infra_id) {
  if (!store_) co_return LocalTrue{};
  co_await store_->set_transaction_dispatched(std::move(t_id), std::move(infra_id));
  co_return Done{};
}

Awaitable<Answer<Done>> TransactionDbHandlerProxy::delete_transactions_older_than(DateTime cutoff_date) {
  if (!store_) co_return LocalTrue{};
  co_await store_->delete_transactions_older_than(std::move(cutoff_date));
  co_return Done{};
}

namespace {
std::unique_ptr<TransactionDbHandlerProxy>& shared_proxy() {
  static std::unique_ptr<TransactionDbHandlerProxy> p = std::make_unique<TransactionDbHandlerProxy>();
  return p;
}
}  // namespace

TransactionDbHandlerProxy& tadb_handler() { return *shared_proxy(); }

void install_tadb_handler(bool local_installation, const std::string& db_url, PoolOptions opts) {
  if (local_installation) {
    shared_proxy() = std::make_unique<TransactionDbHandlerProxy>();
  } else {
    shared_proxy() = std::make_unique<TransactionDbHandlerProxy>(
        std::make_shared<TransactionDbHandler>(db_url, opts));
  }
}

void install_tadb_handler(std::unique_ptr<TransactionDbHandlerProxy> proxy) {
  shared_proxy() = std::move(proxy);
}

}  // namespace ocpp_cs::database
