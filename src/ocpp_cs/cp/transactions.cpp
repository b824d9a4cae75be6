// Id tag checks and the transactions of a charge point: Authorize, StartTransaction,
// StopTransaction, the remote stop of a refused start and the dispatches to the backend.
#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <random>
#include <string>

#include "model/backend/requests.hpp"
#include "model/backend/responses.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/cp/timed_task.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/cp/fields.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
using model::backend::RequestMethod;
using model::backend::requests::OcppStartTransaction;
using model::backend::requests::OcppTransaction;

namespace {
std::optional<std::int64_t> int_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    if (v->is_double()) return truncated_to<std::int64_t>(v->as_double());
  }
  return std::nullopt;
}

double number_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) {
    if (v->is_double()) return v->as_double();
    if (auto i = int_of(o, key)) return static_cast<double>(*i);
  }
  return 0;
}

// Draws of a new transaction's id before its StartTransaction fails: with ids out of 10^8, a
// second collision in a row means something else is wrong.
constexpr int kTransactionIdDraws = 5;

std::int64_t draw_transaction_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(1, 100'000'000);
  return dist(gen);
}

const char* provider_name(ServiceProvider sp) { return boost::describe::enum_to_string(sp, "unknown"); }

TextValue status_record(bool accepted) {
  return TextMap{{"status", accepted ? TextEnum{"AuthorizationStatus", "accepted", std::string("Accepted")}
                                  : TextEnum{"AuthorizationStatus", "invalid", std::string("Invalid")}}};
}

json::object id_tag_info(bool accepted) { return json::object{{"status", accepted ? "Accepted" : "Invalid"}}; }

TextValue request_record(const json::object& request) { return TextValue(json::value(request)); }

// Keeps the session alive while the refused transaction waits for its remote stop.
asio::awaitable<void> stop_refused_start(std::shared_ptr<ChargePoint> cp, std::int64_t transaction_id) {
  co_await cp->stop_unauth_transaction(transaction_id);
}
}  // namespace

asio::awaitable<bool> ChargePoint::validate_id_tag(std::string id_tag, std::optional<int> connector_id) {
  LOG_DEBUG(cp_log(), "Validating IdTag...");
  reset_external_data(connector_id);
  if (services_->settings.OCPP_CS.LOCAL_INSTALLATION || is_simulator()) co_return true;

  const std::string infra = infra_id.value_or("");
  std::string url = services_->backend->url("/authorize/", {infra, id_tag});
  RequestOptions options;
  options.infra_id = infra;
  auto response =
      co_await services_->backend->request(RequestMethod::post, std::move(url), std::nullopt, std::move(options));
  if (response.status != 200) co_return false;
  // An answer that does not read as the model is an error of the request being handled.
  const auto answer = model::from_json_text<model::backend::responses::Authorize>(response.body);
  if (!answer.success) co_return false;
  if (answer.service_provider) set_service_provider(connector_id, *answer.service_provider);
  LOG_DEBUG(cp_log(), "Service provider for %s is: %s", infra, provider_name(get_sp(connector_id)));
  if (answer.external_ref && connector_id) external_refs.set(*connector_id, *answer.external_ref);
  co_return true;
}

asio::awaitable<json::object> ChargePoint::on_authorize(json::object request) {
  const std::string id_tag = optional_text(request, "id_tag").value_or("");
  LOG_DEBUG(cp_log(), "REQUEST id_tag %s", id_tag);
  const bool accepted = co_await validate_id_tag(id_tag, std::nullopt);
  auth_status = accepted ? "Accepted" : "Invalid";

  TextMap record_request{{"id_tag", id_tag}};
  for (const auto& kv : request)
    if (kv.key() != "id_tag") record_request.emplace_back(std::string(kv.key()), TextValue(kv.value()));
  TextMap record_response{{"id_tag_info", status_record(accepted)}};
  if (services_->history->enabled()) {
    co_await services_->history->record(infra_id, "Authorize", std::move(record_request), std::move(record_response));
  }
  co_return json::object{{"id_tag_info", id_tag_info(accepted)}};
}

asio::awaitable<json::object> ChargePoint::on_start_transaction(json::object request) {
  LOG_DEBUG(cp_log(), "REQUEST %s", text_form(request_record(request)));
  std::int64_t transaction_id = draw_transaction_id();
  LOG_DEBUG(cp_log(), "Generated transaction_id %d", transaction_id);
  const int connector_id = static_cast<int>(int_of(request, "connector_id").value_or(1));
  const DateTime start_time = read_timestamp(optional_text(request, "timestamp").value_or(""));
  const auto id_tag = optional_text(request, "id_tag");
  const std::string infra = infra_id.value_or("");
  auto& store = *services_->store;

  // The remote start's mark admits its own id tag, while it lasts; any other start is checked.
  bool accepted = false;
  if (const auto* remote = is_remote.find(connector_id);
      remote && id_tag && remote->id_tag == *id_tag && std::chrono::steady_clock::now() < remote->expires)
    accepted = true;
  else if (id_tag && co_await validate_id_tag(*id_tag, connector_id)) accepted = true;

  // What a new row holds; a redundant start's row is read back from the store.
  std::optional<OcppStartTransaction> stored_start;
  if (accepted) {
    is_remote.erase(connector_id);
    std::optional<std::string> external_ref, external_infos_value, emp;
    bool redundant = false;
    if (const auto* v = external_refs.find(connector_id)) external_ref = *v;
    if (const auto* v = external_infos.find(connector_id)) external_infos_value = *v;
    if (const auto* v = emp_id.find(connector_id)) emp = *v;

    if (auto existing = co_await store.get_redundant_transaction_by_rfid(infra, id_tag.value_or(""), start_time)) {
      transaction_id = *existing;
      redundant = true;
    }
    TextMap meters;
    for (const auto& [c, m] : cp_meters) meters.emplace_back(std::to_string(c), m.to_tvalue());
    LOG_DEBUG(cp_log(), "cp_meters%s", text_form(TextValue(std::move(meters))));
    cp_meters.erase(connector_id);
    if (!redundant) {
      const auto provider = static_cast<std::int64_t>(get_sp(connector_id));
      const double meter_start = number_of(request, "meter_start");
      // A drawn id that is already a stored row's key is drawn again.
      for (int attempt = 1;; ++attempt) {
        try {
          co_await store.save_start_transaction(transaction_id, infra, connector_id, start_time, meter_start,
                                                id_tag.value_or(""), provider, emp, external_ref, external_infos_value);
          break;
        } catch (const database::TransactionIdTaken&) {
          if (attempt == kTransactionIdDraws) throw;
        }
        transaction_id = draw_transaction_id();
      }
      // The row just written, as the backend is sent it: no need to read it back.
      stored_start = OcppStartTransaction{transaction_id, infra, connector_id, start_time, meter_start,
                                          id_tag.value_or(""), provider, emp, external_ref, external_infos_value};
    }
    started_transactions.set(connector_id, transaction_id);
  }

  json::object answer{{"transaction_id", transaction_id}, {"id_tag_info", id_tag_info(accepted)}};
  TextMap record_response{{"transaction_id", transaction_id}, {"id_tag_info", status_record(accepted)}};
  if (services_->history->enabled()) {
    TextValue recorded = request_record(request);
    co_await services_->history->record(infra_id, "StartTransaction", std::move(recorded), std::move(record_response));
  }

  if (!accepted) {
    const auto executor = co_await asio::this_coro::executor;
    spawn_detached(executor, stop_refused_start(shared_from_this(), transaction_id), "stop_unauth_transaction");
    co_return answer;
  }
  if (!services_->settings.OCPP_CS.LOCAL_INSTALLATION) {
    bool failed = false;
    try {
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
  co_return answer;
}

asio::awaitable<void> ChargePoint::stop_unauth_transaction(std::int64_t transaction_id) {
  LOG_DEBUG(cp_log(), "Stopping unauthorized transaction...");
  co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(services_->settings.OCPP_CS.REFUSED_START_STOP_DELAY)));
  json::object request{{"transaction_id", transaction_id}};
  co_await run_task_with_timeout(command(Command::remote_stop_transaction, std::move(request)), "remote_stop_transaction",
                                 services_->settings.OCPP_CS.COMMAND_TASK_TIMEOUT);
}

asio::awaitable<json::object> ChargePoint::on_stop_transaction(json::object request) {
  LOG_DEBUG(cp_log(), "REQUEST %s", text_form(request_record(request)));
  const DateTime end_time = read_timestamp(optional_text(request, "timestamp").value_or(""));
  json::object answer;
  TextMap record_response{{"id_tag_info", TextValue()}};
  if (services_->history->enabled()) {
    TextValue recorded = request_record(request);
    co_await services_->history->record(infra_id, "StopTransaction", std::move(recorded), std::move(record_response));
  }

  const std::string infra = infra_id.value_or("");
  auto& store = *services_->store;
  std::int64_t transaction_id = int_of(request, "transaction_id").value_or(-1);
  std::optional<std::int64_t> connector;
  if (transaction_id == -1) {
    if (const auto id_tag = optional_text(request, "id_tag")) {
      const auto [found_id, found_connector] = co_await store.get_incomplete_transaction_by_rfid(infra, *id_tag);
      if (found_id) {
        transaction_id = *found_id;
        connector = found_connector;
      }
    }
  } else if (!store.keeps_transactions()) {
    // Without a store the connector comes from this session's own starts; only a transaction it
    // does not know (started before a reconnection) falls back to the store's answer.
    for (const auto& [c, id] : started_transactions)
      if (id == transaction_id) connector = c;
    if (!connector) connector = co_await store.get_connector_id(transaction_id, infra);
  } else {
    connector = co_await store.get_connector_id(transaction_id, infra);
  }
  if (!connector) {
    LOG_ERROR(cp_log(), "Connector ID not found!");
    co_return answer;
  }
  const int connector_id = static_cast<int>(*connector);

  // A repeated StopTransaction (the first one's answer came late) finds its row complete: the
  // row stays as the first stop left it, and only a dispatch that did not go through is repeated.
  const auto state = co_await store.transaction_state(transaction_id, infra);
  if (state && state->complete) {
    LOG_INFO(cp_log(), "StopTransaction %d of %s repeated: the transaction is complete already", transaction_id,
             infra);
    if (!state->dispatched) co_await dispatch_stored_transaction(transaction_id, infra);
    forget_transaction(connector_id, transaction_id);
    co_return answer;
  }
  const bool completed =
      co_await store.complete_transaction(transaction_id, infra, end_time, number_of(request, "meter_stop"));
  if (!completed) {
    LOG_ERROR(cp_log(), "Could not find transaction to complete with ID: %d for infrastructure %s", transaction_id, infra);
    co_return answer;
  }

  if (const auto* data = request.if_contains("transaction_data"); data && data->is_array()) {
    co_await process_meter_values(data->as_array(), connector_id, transaction_id, "stop_transaction");
  } else if (const CpMeter* meter = cp_meters.find(connector_id)) {
    std::string last_signed = meter->get_last_signed_data();
    const std::string power = text_form(std::visit([](auto p) { return TextValue(p); }, meter->power));
    // The last periodic signed value never replaces a Transaction.End value stored before it.
    if (!end_signed_kept(connector_id, transaction_id))
      co_await store.add_meter_stop_signed(last_signed, infra, connector_id, transaction_id);
    LOG_DEBUG(cp_log(), "Last signed_data %s", last_signed);
    LOG_DEBUG(cp_log(), "Power in [W]: %s", power);
  } else {
    LOG_WARNING(cp_log(), "No meter values found - possibly due to reconnection after connection abort! ");
  }

  co_await dispatch_stored_transaction(transaction_id, infra);
  forget_transaction(connector_id, transaction_id);
  co_return answer;
}

asio::awaitable<void> ChargePoint::dispatch_stored_transaction(std::int64_t transaction_id, std::string infra) {
  auto& store = *services_->store;
  if (!store.keeps_transactions()) co_return;
  if (auto payload = co_await store.get_dispatch_transaction_payload(transaction_id, infra))
    co_await try_dispatch_transaction(std::move(*payload));
  else
    LOG_ERROR(cp_log(), "Could not find transaction to complete with ID: %d for infrastructure %s", transaction_id,
              infra);
}

void ChargePoint::forget_transaction(int connector_id, std::int64_t transaction_id) {
  if (cp_meters.erase(connector_id)) LOG_DEBUG(cp_log(), "Removed cp_meter from list...");
  if (const auto* id = started_transactions.find(connector_id); id && *id == transaction_id)
    started_transactions.erase(connector_id);
  if (const auto* id = signed_end_stored.find(connector_id); id && *id == transaction_id)
    signed_end_stored.erase(connector_id);
}

asio::awaitable<void> ChargePoint::try_dispatch_start_transaction(OcppStartTransaction payload) {
  std::string url = services_->backend->url("/dispatch_start_transaction/", {std::to_string(payload.service_provider)});
  std::string body = model::encode_text_fallback(payload);
  RequestOptions options;
  options.infra_id = infra_id.value_or("UNATTACHED");
  auto response =
      co_await services_->backend->request(RequestMethod::post, std::move(url), std::move(body), std::move(options));
  if (response.status == 200) {
    // Unreadable: the caller reports the dispatch as failed (its answer to the charge point stays).
    if (!response.body_is_json) throw ValueError("dispatch_start_transaction answered without JSON");
    LOG_DEBUG(cp_log(), "RESPONSE dispatch_start_transaction: %s", text_form(TextValue(response.json)));
  }
}

asio::awaitable<void> ChargePoint::try_dispatch_transaction(OcppTransaction payload) {
  co_await dispatch_transaction(*services_, std::move(payload), infra_id.value_or("UNATTACHED"));
}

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
    LOG_ERROR(cp_log(), "Dispatch failed: RESPONSE dispatch_transaction: %s", text_form(TextValue(response.json)));
  }
  co_return response.status;
}

}  // namespace ocpp_cs
