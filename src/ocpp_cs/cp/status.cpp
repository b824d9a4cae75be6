// Connector status and the meter-value configuration of a session.
#include <boost/json/parse.hpp>

#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/signal_retry.hpp"
#include "ocpp_cs/cp/records.hpp"
#include "ocpp_cs/cp/status.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/cp/timed_task.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;

namespace {
// The one status text adjust_meter_values_config compares with, so it must match what wire_text
// gives. Every other status, SuspendedEV for example, counts as not charging.
constexpr std::string_view kCharging = "Charging";

// The headers go through redact_headers before they become text, so the debug line shows the
// redacted list and not the one sent.
std::string headers_text(const net::HeaderList& headers) {
  TextMap m;
  for (const auto& [name, value] : redact_headers(headers)) m.emplace_back(name, value);
  return text_form(TextValue(std::move(m)));
}
}  // namespace

// Returns without waiting for the charge point's answer, and the caller learns nothing of the
// outcome. The lambda captures nothing: its parameters live in the coroutine frame, while captures
// would sit in the local closure, which is gone once this method returns.
void StatusHandler::start_change_configuration(std::string key, std::string value) {
  // The task holds the session: it may outlive the connection's handling.
  auto task = [](std::shared_ptr<void>, Commands& commands, double limit, std::string key,
                 std::string value) -> asio::awaitable<void> {
    messages::ChangeConfigurationRequest request{std::move(key), std::move(value)};
    // Only built here: an asio awaitable does not run until it is awaited, which
    // run_task_with_timeout does under the limit.
    auto sending = commands.send(std::move(request));
    co_await run_task_with_timeout(std::move(sending), "change_configuration", limit);
  };
  spawn_detached(services_.executor,
                 task(anchor_.hold(), commands_, services_.settings.OCPP_CS.COMMAND_TASK_TIMEOUT, std::move(key),
                      std::move(value)),
                 "change_configuration");
}

// Starts four separate tasks, each with its own time limit, so a key that fails or times out does
// not hold back the others.
void StatusHandler::set_ocpp_config_default_values() {
  start_change_configuration("MeterValueSampleInterval",
                             std::to_string(services_.settings.OCPP_CS.METER_VALUES_INTERVAL));
  start_change_configuration("MeterValuesSampledData", "Energy.Active.Import.Register");
  start_change_configuration("StopTxnAlignedData", "");
  start_change_configuration("StopTxnSampledData", "");
}

// Sends the interval only. The is_charging flag is left to the caller, and
// adjust_meter_values_config sets it next to each call.
void StatusHandler::set_meter_values_interval(int seconds) {
  start_change_configuration("MeterValueSampleInterval", std::to_string(seconds));
}

// Compares the new status with the stored one, so it has to run before the new one is stored.
// Available to Charging asks for the charging interval; Charging to Finishing asks for the normal
// one; Charging reported twice sends nothing.
void StatusHandler::adjust_meter_values_config(const std::string& new_status, int connector_id) {
  if (state_.is_lama.has_value() && !*state_.is_lama) return;  // an absent flag does not stop the switch
  // A connector that has not reported yet has no entry and counts as not charging, so a first
  // report of Charging still switches the interval.
  const std::string* previous = state_.status.find(connector_id);
  const bool was_charging = previous && *previous == kCharging;
  const bool charging = new_status == kCharging;
  // The flag belongs to the session, not to a connector: when a second connector starts charging
  // while it is set, no further request goes out.
  if (!was_charging && charging && !state_.is_charging) {
    set_meter_values_interval(services_.settings.OCPP_CS.METER_VALUES_CHARGING_INTERVAL);
    state_.is_charging = true;
  } else if (was_charging && !charging) {
    set_meter_values_interval(services_.settings.OCPP_CS.METER_VALUES_INTERVAL);
    state_.is_charging = false;
  }
}

asio::awaitable<void> StatusHandler::on_status_notification(messages::StatusNotificationRequest request,
                                                            messages::StatusNotificationConfirmation&) {
  const std::string status_text(messages::wire_text(request.status));
  const std::string error_code(messages::wire_text(request.error_code));
  const int connector_id = request.connector_id;
  const std::string connector_text = std::to_string(connector_id);
  // The fields besides these three, in the order received: for the debug line and the record,
  // written out only when one of them is.
  const auto others = [&] { return fields_except(request, {"status", "connector_id", "error_code"}); };
  LOG_DEBUG(cp_log(), "%s", "REQUEST " + status_text + "::" + connector_text + "::" + error_code + " " +
                            text_form(TextValue(json::value(others()))));

  // The typed request holds one of the statuses OCPP 1.6 has, each one the system knows.
  adjust_meter_values_config(status_text, connector_id);
  // Replaced only after the call above, which needs the old status to see a change into or out of
  // Charging.
  state_.status.set(connector_id, status_text);
  LOG_DEBUG(cp_log(), "%s", "Connector " + connector_text + " on Charging point " + state_.infra_id.value_or("None") +
                            " has status: " + status_text);

  if (services_.history->enabled()) {
    TextMap record_request{{"status", status_text}, {"connector_id", connector_text}, {"error_code", error_code}};
    const json::object rest = others();
    for (const auto& kv : rest) record_request.emplace_back(std::string(kv.key()), TextValue(kv.value()));
    // StatusNotification's confirmation has no fields, so the record shows an empty map as the
    // response.
    TextValue no_fields = TextMap();
    co_await services_.history->record(state_.infra_id, "StatusNotification", std::move(record_request),
                                        std::move(no_fields));
  }

  // On a host two hours ahead of UTC, "2024-05-01T10:00:00.000Z" becomes 12:00 local time. An
  // unreadable text throws ValueError, which ends the handler before the backend is told but after
  // the status was stored and recorded.
  const DateTime status_time =
      request.timestamp ? convert_timestamp(*request.timestamp, services_.now) : services_.now();

  if (!services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    model::backend::requests::UpdateConnectorStatus body;
    body.status = status_text;
    body.connector_id = std::int64_t{connector_id};
    body.error_code = error_code;
    body.service_provider = state_.get_sp(connector_id);
    body.timestamp = status_time;
    // Kept as a named string, like the url, and not moved into the request, because the signals
    // and the debug lines use both afterwards.
    const std::string data = model::encode_text_fallback(body);
    const std::string url = services_.backend->url("/update_cp_status/", {state_.infra_id.value_or("")});
    RequestOptions options;
    options.infra_id = state_.infra_id;
    const auto response =
        co_await services_.backend->request(model::backend::RequestMethod::post, url, data, std::move(options));
    // Reported for success and failure alike, with only a 200 counting as sent.
    if (services_.signals) services_.signals->status_sent(state_.infra_id.value_or(""), connector_id, url, data, response.status == 200);
    LOG_DEBUG(cp_log(), "%s", "REQUEST Headers " + headers_text(response.request_headers));
    LOG_DEBUG(cp_log(), "%s", "REQUEST Url " + response.url);
    LOG_DEBUG(cp_log(), "%s", "REQUEST Body " + data);
    // With an error code, parse does not throw: a body that is not JSON is logged as received and
    // does not fail the notification.
    boost::system::error_code ec;
    const json::value decoded = json::parse(response.body, ec);
    LOG_DEBUG(cp_log(), "%s", "RESPONSE " + (ec ? response.body : text_form(TextValue(decoded))));
  }
}

}  // namespace ocpp_cs
