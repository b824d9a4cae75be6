/*
 * Handles the authorize, start and stop messages of a charge point session and passes its
 * transactions on to the backend. A start is admitted by a matching remote start mark or by a
 * check of its id tag; then its row is stored, its id confirmed and the start dispatched. A
 * refused start also gets an id, so that it can be stopped remotely after a delay. A stop finds
 * the connector, completes the row, stores the readings, dispatches the result and only then
 * clears the connector's state. These steps share per-connector maps in the session state, which
 * are reset before a new check fills them.
 */
#include <boost/describe/enum_to_string.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <random>
#include <string>

#include "model/backend/requests.hpp"
#include "model/backend/responses.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/transactions.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/cp/timed_task.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/cp/records.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;
using model::backend::RequestMethod;
using model::backend::requests::OcppStartTransaction;
using model::backend::requests::OcppTransaction;

namespace {
// Draws of a new transaction's id before its StartTransaction fails: with ids out of 10^8, a
// second collision in a row means something else is wrong.
constexpr int kTransactionIdDraws = 5;

// Gives ids from 1 to 100,000,000, both included, so a drawn id is never the -1 that
// on_stop_transaction treats as unknown. The generator is thread_local: each thread seeds its own
// once and needs no lock.
std::int64_t draw_transaction_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(1, 100'000'000);
  return dist(gen);
}

// A value that matches no described enumerator gives "unknown" instead of a null pointer.
const char* provider_name(ServiceProvider sp) { return boost::describe::enum_to_string(sp, "unknown"); }

// Each refusal becomes Invalid, whether the tag was missing, the backend said no or its answer was
// not a 200.
messages::IdTagInfo id_tag_info(bool accepted) {
  messages::IdTagInfo info;
  info.status = accepted ? messages::IdTagInfoStatus::Accepted : messages::IdTagInfoStatus::Invalid;
  return info;
}

// The records show an id tag's status only.
TextValue id_tag_record(const messages::IdTagInfo& info) {
  return TextMap{{"status", record_enum("AuthorizationStatus", info.status)}};
}

// Keeps the session alive while the refused transaction waits for its remote stop.
asio::awaitable<void> stop_refused_start(std::shared_ptr<void>, TransactionHandler& transactions,
                                         std::int64_t transaction_id) {
  co_await transactions.stop_unauth_transaction(transaction_id);
}
}  // namespace

// A provider set without a connector is kept under key 0, apart from those of the numbered
// connectors in use.
void TransactionHandler::set_service_provider(std::optional<int> connector_id, ServiceProvider sp) {
  state_.service_provider.set(connector_id.value_or(0), sp);
}

// Without a connector only the provider under key 0 goes back to internal, so an Authorize does
// not disturb a remote start waiting on a connector. With one, everything kept for its next start
// is erased, the remote start mark included, so new values must be set after this call. Running
// transactions and meters are not touched.
void TransactionHandler::reset_external_data(std::optional<int> connector_id) {
  if (!connector_id) {
    state_.service_provider.set(0, ServiceProvider::internal);
    return;
  }
  const int c = *connector_id;
  state_.service_provider.erase(c);
  state_.external_refs.erase(c);
  state_.external_infos.erase(c);
  state_.emp_id.erase(c);
  state_.is_remote.erase(c);
}

namespace {
// Drops the connector's remote start and external data when the mark is still the one set.
boost::asio::awaitable<void> expire_remote_start(std::weak_ptr<void> session, TransactionHandler& transactions,
                                                 const ChargePointState& state, int connector_id,
                                                 std::uint64_t serial, std::chrono::steady_clock::duration after) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  boost::system::error_code ec;
  // The error code keeps a cancelled wait from throwing. The checks below decide what happens,
  // however the wait ended.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // The waiting timer does not keep the session alive. Until this lock succeeds, the references to
  // the handler and its state may dangle and must not be used; afterwards cp holds the session to
  // the end of the coroutine.
  auto cp = session.lock();
  if (!cp) co_return;
  // Timers are not cancelled, so the serial tells marks apart. If mark 7 is replaced by mark 8 on
  // the same connector, the timer of 7 finds 8 and leaves it. A mark already used by a start is no
  // longer found.
  if (const auto* mark = state.is_remote.find(connector_id); mark && mark->serial == serial) {
    LOG_INFO(cp_log(), "Remote start on connector %d of %s expired unused", connector_id, state.infra_id.value_or(""));
    // Clears the external reference and provider along with the mark, so a later start on this
    // connector does not inherit them.
    transactions.reset_external_data(connector_id);
  }
}
}  // namespace

// Sets the mark that lets on_start_transaction accept this id tag on this connector without asking
// the backend. A newer mark replaces an older one on the same connector.
void TransactionHandler::mark_remote_start(int connector_id, std::string id_tag) {
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(services_.settings.OCPP_CS.REMOTE_START_TIMEOUT));
  // Raised before the mark is stored, so each mark of the session has its own number and its timer
  // can recognise it.
  const std::uint64_t serial = ++state_.remote_start_serial;
  state_.is_remote.set(connector_id,
                       ChargePointState::RemoteStart{std::move(id_tag), std::chrono::steady_clock::now() + timeout, serial});
  // Without an executor there is no timer to clear the data, but the mark still stops admitting
  // starts at its deadline, because on_start_transaction compares the expiry time itself.
  if (services_.executor)
    spawn_detached(services_.executor,
                   expire_remote_start(anchor_.watch(), *this, state_, connector_id, serial, timeout),
                   "expire_remote_start");
}

void TransactionHandler::prepare_remote_start(int connector_id, std::string id_tag, ServiceProvider sp,
                                              std::string external_ref, std::optional<std::string> external_infos,
                                              std::optional<std::string> emp_id) {
  mark_remote_start(connector_id, std::move(id_tag));
  set_service_provider(connector_id, sp);
  state_.external_refs.set(connector_id, std::move(external_ref));
  // Stored even when absent, as is emp_id below, so a value from an earlier remote start on this
  // connector does not stay behind.
  state_.external_infos.set(connector_id, std::move(external_infos));
  state_.emp_id.set(connector_id, std::move(emp_id));
}

// Returns false when the backend refuses or answers with anything but a 200. The tag is taken by
// value because the coroutine is suspended during the request and a caller's string might not last
// that long.
asio::awaitable<bool> TransactionHandler::validate_id_tag(std::string id_tag, std::optional<int> connector_id) {
  LOG_DEBUG(cp_log(), "Validating IdTag...");
  // Comes first, so that data of an earlier start cannot reach this one. If connector 2 is marked
  // for tag A and tag B starts there, the mark and A's external reference are gone before B is
  // checked. It also runs where the backend is not asked at all.
  reset_external_data(connector_id);
  if (services_.settings.OCPP_CS.LOCAL_INSTALLATION || is_simulator(services_.settings, ocpp_id_)) co_return true;

  const std::string infra = state_.infra_id.value_or("");
  std::string url = services_.backend->url("/authorize/", {infra, id_tag});
  RequestOptions options;
  options.infra_id = infra;
  auto response =
      co_await services_.backend->request(RequestMethod::post, std::move(url), std::nullopt, std::move(options));
  if (response.status != 200) co_return false;
  // An answer that does not read as the model is an error of the request being handled.
  const auto answer = model::from_json_text<model::backend::responses::Authorize>(response.body);
  if (!answer.success) co_return false;
  // If the answer names no provider, the reset above stands.
  if (answer.service_provider) set_service_provider(connector_id, *answer.service_provider);
  LOG_DEBUG(cp_log(), "Service provider for %s is: %s", infra, provider_name(state_.get_sp(connector_id)));
  // An Authorize names no connector, so its reference has nowhere to go and is dropped. A
  // StartTransaction that is checked asks again with its connector and can keep it then.
  if (answer.external_ref && connector_id) state_.external_refs.set(*connector_id, *answer.external_ref);
  co_return true;
}

// A refused tag is a normal answer with the status Invalid, not an error. The confirmation is
// filled before the record is written, since the record shows it.
asio::awaitable<void> TransactionHandler::on_authorize(messages::AuthorizeRequest request,
                                                       messages::AuthorizeConfirmation& confirmation) {
  const std::string& id_tag = request.id_tag;
  LOG_DEBUG(cp_log(), "REQUEST id_tag %s", id_tag);
  const bool accepted = co_await validate_id_tag(id_tag, std::nullopt);
  state_.auth_status = accepted ? "Accepted" : "Invalid";

  confirmation.id_tag_info = id_tag_info(accepted);
  if (services_.history->enabled()) {
    TextValue record_request = record_of(request);
    TextMap record_response{{"id_tag_info", id_tag_record(confirmation.id_tag_info)}};
    co_await services_.history->record(state_.infra_id, "Authorize", std::move(record_request), std::move(record_response));
  }
}

// The order matters: the tag is settled first, then the row is stored, then the confirmation is
// filled with the final id, which a collision or a repeated start may have changed on the way.
// Only after that is the backend told.
asio::awaitable<void> TransactionHandler::on_start_transaction(messages::StartTransactionRequest request,
                                                               messages::StartTransactionConfirmation& confirmation) {
  LOG_DEBUG(cp_log(), "REQUEST %s", text_of(request));
  // Drawn before the tag is checked because a refused start needs an id too: the remote stop names
  // the transaction by it.
  std::int64_t transaction_id = draw_transaction_id();
  LOG_DEBUG(cp_log(), "Generated transaction_id %d", transaction_id);
  const int connector_id = request.connector_id;
  // Converted before any state changes, so an unreadable timestamp throws with the remote start
  // mark still in place and no row written.
  const DateTime start_time = convert_timestamp(request.timestamp, services_.now);
  const std::optional<std::string> id_tag = request.id_tag;
  const std::string infra = state_.infra_id.value_or("");
  auto& store = *services_.store;

  // The remote start's mark admits its own id tag, while it lasts; any other start is checked.
  bool accepted = false;
  // The mark counts only if connector, tag and deadline all fit. Otherwise the start goes through
  // validate_id_tag, which also erases the mark. A start without a tag is refused without asking.
  if (const auto* remote = state_.is_remote.find(connector_id);
      remote && id_tag && remote->id_tag == *id_tag && std::chrono::steady_clock::now() < remote->expires)
    accepted = true;
  else if (id_tag && co_await validate_id_tag(*id_tag, connector_id)) accepted = true;

  // What a new row holds; a redundant start's row is read back from the store.
  std::optional<OcppStartTransaction> stored_start;
  if (accepted) {
    // A mark admits one start. The next one with the same tag is checked again, and the expiry
    // timer finds nothing to clear.
    state_.is_remote.erase(connector_id);
    std::optional<std::string> external_ref, external_infos_value, emp;
    bool redundant = false;
    // These three values are copied out before the first wait on the store, so later changes to
    // the connector's entries do not alter them.
    if (const auto* v = state_.external_refs.find(connector_id)) external_ref = *v;
    if (const auto* v = state_.external_infos.find(connector_id)) external_infos_value = *v;
    if (const auto* v = state_.emp_id.find(connector_id)) emp = *v;

    // A charge point may send the same start again when it missed the answer. The lookup by charge
    // point, tag and start time finds the earlier row: if that has id 4711, the repeat is answered
    // with 4711 and no second row is written.
    if (auto existing = co_await store.get_redundant_transaction_by_rfid(infra, id_tag.value_or(""), start_time)) {
      transaction_id = *existing;
      redundant = true;
    }
    TextMap meters;
    for (const auto& [c, m] : state_.cp_meters) meters.emplace_back(std::to_string(c), m.to_tvalue());
    LOG_DEBUG(cp_log(), "cp_meters%s", text_form(TextValue(std::move(meters))));
    // on_stop_transaction takes its last signed value from this entry, so one left by an earlier
    // transaction would end up on the new row.
    state_.cp_meters.erase(connector_id);
    if (!redundant) {
      const auto provider = static_cast<std::int64_t>(state_.get_sp(connector_id));
      const double meter_start = request.meter_start;
      // A drawn id that is already a stored row's key is drawn again.
      for (int attempt = 1;; ++attempt) {
        try {
          // Only a taken id is tried again. Any other failure of the store leaves the handler,
          // before the start is noted in the session or confirmed.
          co_await store.save_start_transaction(transaction_id, infra, connector_id, start_time, meter_start,
                                                id_tag.value_or(""), provider, emp, external_ref, external_infos_value);
          break;
        } catch (const database::TransactionIdTaken&) {
          // The draw at the top of the handler counts as the first, so the fifth collision is
          // passed on and no sixth id is drawn.
          if (attempt == kTransactionIdDraws) throw;
        }
        transaction_id = draw_transaction_id();
      }
      // The row just written, as the backend is sent it: no need to read it back.
      stored_start = OcppStartTransaction{transaction_id, infra, connector_id, start_time, meter_start,
                                          id_tag.value_or(""), provider, emp, external_ref, external_infos_value};
    }
    // Set for new and repeated starts, but not for refused ones. When the store keeps no
    // transactions, this is where on_stop_transaction finds the connector.
    state_.started_transactions.set(connector_id, transaction_id);
  }

  // Drawn ids stay below 10^8, so they fit the confirmation's 32 bits.
  confirmation = {id_tag_info(accepted), static_cast<std::int32_t>(transaction_id)};
  if (services_.history->enabled()) {
    TextValue recorded = record_of(request);
    TextMap record_response{{"transaction_id", confirmation.transaction_id}, {"id_tag_info", id_tag_record(confirmation.id_tag_info)}};
    co_await services_.history->record(state_.infra_id, "StartTransaction", std::move(recorded), std::move(record_response));
  }

  if (!accepted) {
    // The stop runs in its own task because awaiting it here would hold back the confirmation for
    // the whole delay. The executor is that of the running coroutine, so this works even if
    // services_.executor is not set.
    const auto executor = co_await asio::this_coro::executor;
    spawn_detached(executor, stop_refused_start(anchor_.hold(), *this, transaction_id), "stop_unauth_transaction");
    co_return;
  }
  if (!services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    // An exception during the dispatch ends as a warning: the start is already stored and its
    // confirmation filled, and a backend problem must not turn that into an error for the charge
    // point.
    bool failed = false;
    try {
      // Empty only for a repeated start, whose row was written earlier and is read back here. A
      // missing row throws into the catch below.
      if (!stored_start) {
        auto payload = co_await store.get_dispatch_start_transaction_payload(transaction_id, infra);
        if (!payload) throw std::runtime_error("no transaction to dispatch");
        stored_start = std::move(*payload);
      }
      co_await try_dispatch_start_transaction(std::move(*stored_start));
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) LOG_WARNING(cp_log(), "Dispatching StartTransaction %d failed!", transaction_id);
  }
}

// The wait gives the charge point time to receive the confirmation with this id before it is told
// to stop the transaction. The command's time limit starts after the wait, so the delay does not
// use it up.
asio::awaitable<void> TransactionHandler::stop_unauth_transaction(std::int64_t transaction_id) {
  LOG_DEBUG(cp_log(), "Stopping unauthorized transaction...");
  co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(services_.settings.OCPP_CS.REFUSED_START_STOP_DELAY)));
  json::object request{{"transaction_id", transaction_id}};
  co_await run_task_with_timeout(commands_.command(Command::remote_stop_transaction, std::move(request)), "remote_stop_transaction",
                                 services_.settings.OCPP_CS.COMMAND_TASK_TIMEOUT);
}

// The confirmation is left as it came, so each normal return gives the charge point the same
// answer, even if the transaction was not found. Only an exception fails the message.
asio::awaitable<void> TransactionHandler::on_stop_transaction(messages::StopTransactionRequest request,
                                                              messages::StopTransactionConfirmation&) {
  LOG_DEBUG(cp_log(), "REQUEST %s", text_of(request));
  const DateTime end_time = convert_timestamp(request.timestamp, services_.now);
  // Recorded before the transaction is looked up, so a stop that matches nothing still appears in
  // the history.
  if (services_.history->enabled()) {
    TextValue recorded = record_of(request);
    // The records show the confirmation's field, absent as it is.
    TextMap record_response{{"id_tag_info", TextValue()}};
    co_await services_.history->record(state_.infra_id, "StopTransaction", std::move(recorded), std::move(record_response));
  }

  const std::string infra = state_.infra_id.value_or("");
  auto& store = *services_.store;
  std::int64_t transaction_id = request.transaction_id;
  std::optional<std::int64_t> connector;
  // With -1 the charge point does not know the id, so the open transaction of its id tag is looked
  // up instead. If there is no tag or no match, connector stays empty and the handler ends at the
  // check below.
  if (transaction_id == -1) {
    if (const auto& id_tag = request.id_tag) {
      const auto [found_id, found_connector] = co_await store.get_incomplete_transaction_by_rfid(infra, *id_tag);
      if (found_id) {
        transaction_id = *found_id;
        connector = found_connector;
      }
    }
  } else if (!store.keeps_transactions()) {
    // Without a store the connector comes from this session's own starts; only a transaction it
    // does not know (started before a reconnection) falls back to the store's answer.
    for (const auto& [c, id] : state_.started_transactions)
      if (id == transaction_id) connector = c;
    if (!connector) connector = co_await store.get_connector_id(transaction_id, infra);
  } else {
    connector = co_await store.get_connector_id(transaction_id, infra);
  }
  if (!connector) {
    LOG_ERROR(cp_log(), "Connector ID not found!");
    co_return;
  }
  const int connector_id = static_cast<int>(*connector);

  // A repeated StopTransaction (the first one's answer came late) finds its row complete: the
  // row stays as the first stop left it, and only a dispatch that did not go through is repeated.
  const auto state = co_await store.transaction_state(transaction_id, infra);
  // If the store returns no state, the code goes on and lets complete_transaction decide whether
  // there is a row.
  if (state && state->complete) {
    LOG_INFO(cp_log(), "StopTransaction %d of %s repeated: the transaction is complete already", transaction_id,
             infra);
    if (!state->dispatched) co_await dispatch_stored_transaction(transaction_id, infra);
    // Needed here as well, because a first stop that threw after completing the row never reached
    // its own cleanup.
    forget_transaction(connector_id, transaction_id);
    co_return;
  }
  const bool completed =
      co_await store.complete_transaction(transaction_id, infra, end_time, request.meter_stop);
  // Returns before any reading is stored or dispatched, and the session's entries for the
  // connector stay.
  if (!completed) {
    LOG_ERROR(cp_log(), "Could not find transaction to complete with ID: %d for infrastructure %s", transaction_id, infra);
    co_return;
  }

  // Readings sent with the stop take precedence. Without them, the last signed value seen during
  // the transaction is used, if the session still holds a meter for the connector.
  if (request.transaction_data) {
    auto readings = meter_values_.take_readings(*request.transaction_data, connector_id, transaction_id,
                                                "stop_transaction");
    // The writes run before the error is passed on, so the readings collected by then are kept.
    // The error then skips the dispatch and the cleanup, but the row is already complete, so a
    // repeated StopTransaction takes the branch above and can still dispatch it.
    for (auto& write : readings.writes) co_await write();
    if (readings.error) std::rethrow_exception(readings.error);
  } else if (const CpMeter* meter = state_.cp_meters.find(connector_id)) {
    // This value and the power are copied out before the wait on the store, because meter points
    // into cp_meters, whose entry may change meanwhile.
    std::string last_signed = meter->get_last_signed_data();
    const std::string power = text_form(std::visit([](auto p) { return TextValue(p); }, meter->power));
    // The last periodic signed value never replaces a Transaction.End value stored before it.
    if (!state_.end_signed_kept(connector_id, transaction_id))
      co_await store.add_meter_stop_signed(last_signed, infra, connector_id, transaction_id);
    LOG_DEBUG(cp_log(), "Last signed_data %s", last_signed);
    LOG_DEBUG(cp_log(), "Power in [W]: %s", power);
  } else {
    // Not fatal: the transaction is still dispatched, with what the store holds.
    LOG_WARNING(cp_log(), "No meter values found - possibly due to reconnection after connection abort! ");
  }

  // Has to follow the writes above, because the payload is read back from the store. The cleanup
  // comes last, since the check for a stored end value still needs the connector's entries.
  co_await dispatch_stored_transaction(transaction_id, infra);
  forget_transaction(connector_id, transaction_id);
}

// Does nothing when the store keeps no transactions, as there is no row to build the payload from.
// A missing row is logged and not thrown, so the caller goes on to its cleanup.
asio::awaitable<void> TransactionHandler::dispatch_stored_transaction(std::int64_t transaction_id, std::string infra) {
  auto& store = *services_.store;
  if (!store.keeps_transactions()) co_return;
  if (auto payload = co_await store.get_dispatch_transaction_payload(transaction_id, infra))
    co_await try_dispatch_transaction(std::move(*payload));
  else
    LOG_ERROR(cp_log(), "Could not find transaction to complete with ID: %d for infrastructure %s", transaction_id,
              infra);
}

void TransactionHandler::forget_transaction(int connector_id, std::int64_t transaction_id) {
  if (state_.cp_meters.erase(connector_id)) LOG_DEBUG(cp_log(), "Removed cp_meter from list...");
  // The ids are compared because a late stop can arrive after the next start. If transaction 200
  // already runs on the connector when the stop for 100 is handled, the entry for 200 stays. The
  // signed end value below is guarded in the same way.
  if (const auto* id = state_.started_transactions.find(connector_id); id && *id == transaction_id)
    state_.started_transactions.erase(connector_id);
  if (const auto* id = state_.signed_end_stored.find(connector_id); id && *id == transaction_id)
    state_.signed_end_stored.erase(connector_id);
}

// Throws if a 200 comes without JSON; on_start_transaction catches that and logs the dispatch as
// failed.
asio::awaitable<void> TransactionHandler::try_dispatch_start_transaction(OcppStartTransaction payload) {
  std::string url = services_.backend->url("/dispatch_start_transaction/", {std::to_string(payload.service_provider)});
  std::string body = model::encode_text_fallback(payload);
  RequestOptions options;
  options.infra_id = state_.infra_id.value_or("UNATTACHED");
  auto response =
      co_await services_.backend->request(RequestMethod::post, std::move(url), std::move(body), std::move(options));
  if (response.status == 200) {
    // Unreadable: the caller reports the dispatch as failed (its answer to the charge point stays).
    if (!response.body_is_json) throw ValueError("dispatch_start_transaction answered without JSON");
    LOG_DEBUG(cp_log(), "RESPONSE dispatch_start_transaction: %s", text_form(TextValue(response.json)));
  }
}

asio::awaitable<void> TransactionHandler::try_dispatch_transaction(OcppTransaction payload) {
  co_await dispatch_transaction(services_, std::move(payload), state_.infra_id.value_or("UNATTACHED"));
}

// Takes the services and no handler, so it does not depend on a session's state. The payload is
// held by value since its ids are needed again after the request. The row is marked as dispatched
// only after a 200.
asio::awaitable<unsigned> dispatch_transaction(const SessionServices& services, OcppTransaction payload,
                                               std::string record_infra_id) {
  std::string url = services.backend->url("/dispatch_transaction/", {std::to_string(payload.service_provider)});
  std::string body = model::encode_text_fallback(payload);
  RequestOptions options;
  options.infra_id = std::move(record_infra_id);
  auto response =
      co_await services.backend->request(RequestMethod::post, std::move(url), std::move(body), std::move(options));
  if (response.status == 200) {
    // The 200 is the backend's acceptance; its body is only logged. Failing the StopTransaction
    // here would make the charge point send it again and the transaction be dispatched twice.
    co_await services.store->set_transaction_dispatched(payload.id, payload.infra_id);
    LOG_DEBUG(cp_log(), "RESPONSE dispatch_transaction: %s", text_form(TextValue(response.json)));
  } else {
    // The row stays unmarked, so a repeated StopTransaction will dispatch it again.
    LOG_ERROR(cp_log(), "Dispatch failed: RESPONSE dispatch_transaction: %s", text_form(TextValue(response.json)));
  }
  // Lets a caller tell acceptance from refusal; try_dispatch_transaction ignores it.
  co_return response.status;
}

}  // namespace ocpp_cs
