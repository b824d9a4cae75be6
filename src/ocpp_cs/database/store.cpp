/*
 * Answers the store interface without a database: each coroutine ends at its first co_return,
 * keeps no state and ignores its arguments, so calls may come in any order. Updates with a result
 * report success, as true or as one row changed. Lookups by connector, remote start or external
 * reference give a fixed id, so callers go on as after a hit. Calls that would hand out stored
 * data, such as payloads, lists and the billing state, come back empty, and so do the lookups by
 * id tag.
 */
#include "ocpp_cs/database/store.hpp"


namespace ocpp_cs::database {

// ---- local installation: nothing kept; lookups answer as if the transaction were there --------

namespace {
// Serves as transaction id and as connector number, both 64-bit integers. It must not be -1, which
// get_connector_id uses for an unknown transaction.
constexpr TxId kLocalAnswer = 1;
}  // namespace

Awaitable<void> LocalStore::initialize() { co_return; }
Awaitable<void> LocalStore::save_start_transaction(TxId, std::string, std::int64_t, DateTime, double, std::string,
                                                   std::int64_t, std::optional<std::string>,
                                                   std::optional<std::string>, std::optional<std::string>) {
  co_return;
}
Awaitable<bool> LocalStore::complete_abnormal_transaction(TxId, std::string, DateTime, double) { co_return true; }
// True for any id, even one never started, because false would tell the caller that the row does
// not exist.
Awaitable<bool> LocalStore::complete_transaction(TxId, std::string, DateTime, double) { co_return true; }
Awaitable<void> LocalStore::add_signed_start(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_signed_stop(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_start_raw(double, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_start_signed(std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop(double, std::string, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop_raw(double, std::string, std::int64_t, TxId) { co_return; }
Awaitable<void> LocalStore::add_meter_stop_signed(std::string, std::string, std::int64_t, TxId) { co_return; }
// The result is a number of changed rows; 0 would read as no matching transaction.
Awaitable<int> LocalStore::add_charging_end(DateTime, double, std::string, std::string, std::int64_t, TxId) {
  co_return 1;
}
Awaitable<int> LocalStore::reset_charging_end(std::string, std::int64_t, TxId) { co_return 1; }
Awaitable<int> LocalStore::add_charging_start(DateTime, std::string, std::int64_t, TxId) { co_return 1; }
Awaitable<std::optional<OcppStartTransaction>> LocalStore::get_dispatch_start_transaction_payload(TxId, std::string) {
  co_return std::nullopt;
}
// The same answer as for a missing row. Callers tell the two apart beforehand through
// keeps_transactions().
Awaitable<std::optional<OcppTransaction>> LocalStore::get_dispatch_transaction_payload(TxId, std::string) {
  co_return std::nullopt;
}
Awaitable<std::int64_t> LocalStore::get_connector_id(std::optional<TxId>, std::string) { co_return kLocalAnswer; }
Awaitable<std::optional<TxId>> LocalStore::get_incomplete_transaction_by_cp_and_connector_id(std::string, std::int64_t,
                                                                                             std::optional<DateTime>) {
  co_return kLocalAnswer;
}
// Both halves are empty, so an id tag never appears to have a transaction open here, while the
// lookup by connector does report one.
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
// The number stands for undispatched transactions kept past the cut-off, not for deleted rows.
Awaitable<std::int64_t> LocalStore::delete_transactions_older_than(DateTime) { co_return 0; }
// Absent, not a state with both flags false, which would mean a transaction that is still open.
Awaitable<std::optional<TransactionState>> LocalStore::transaction_state(TxId, std::string) { co_return std::nullopt; }
Awaitable<std::vector<OcppTransaction>> LocalStore::get_undispatched_transactions(std::size_t) {
  co_return std::vector<OcppTransaction>{};
}
Awaitable<std::int64_t> LocalStore::count_undispatched_transactions() { co_return 0; }
// Returning without an exception is what counts as ready.
Awaitable<void> LocalStore::ping() { co_return; }

}  // namespace ocpp_cs::database
