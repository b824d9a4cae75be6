// The standard OCPP command endpoints, EVSE status, firmware version and the online checks.
#include <boost/json.hpp>

#include <any>
#include <array>

#include "model/backend/responses.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/ocpp_schema.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/globals.hpp"
#include "ocpp_cs/utils/logging.hpp"
#include "ocpp_cs/utils/text_form.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
using model::backend::responses::GetEvseStatus;
using model::backend::responses::StandardResponse;

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::get("ocpp_cs.api");  // loggers live as long as the process
  return l;
}

using WithPayload = asio::awaitable<CommandResult> (ChargePoint::*)(json::object);
using WithoutPayload = asio::awaitable<CommandResult> (ChargePoint::*)();

struct CommandEndpoint {
  std::string_view name;    // path segment and method name
  std::string_view action;  // OCPP action
  WithPayload with_payload;
  WithoutPayload without_payload;
  std::string_view summary;
  std::string_view done_line;  // debug line after the work, followed by the infra id; empty: none
};

constexpr std::array kCommands = {
    CommandEndpoint{"cancel_reservation", "CancelReservation", &ChargePoint::cancel_reservation, nullptr,
                    "Cancel Reservation", "Cancel Reservation at: "},
    CommandEndpoint{"change_availability", "ChangeAvailability", &ChargePoint::change_availability, nullptr,
                    "Change Availability", "Change Availability at: "},
    CommandEndpoint{"change_configuration", "ChangeConfiguration", &ChargePoint::change_configuration, nullptr,
                    "Change Configuration", "Change Configuration at: "},
    CommandEndpoint{"clear_cache", "ClearCache", nullptr, &ChargePoint::clear_cache, "Clear Cache",
                    "Clear Cache at: "},
    CommandEndpoint{"clear_charging_profile", "ClearChargingProfile", &ChargePoint::clear_charging_profile, nullptr,
                    "Clear Charging Profile", "Clear Charging Profile at: "},
    CommandEndpoint{"data_transfer", "DataTransfer", &ChargePoint::data_transfer, nullptr, "Data Transfer",
                    "Data Transfer at: "},
    CommandEndpoint{"get_composite_schedule", "GetCompositeSchedule", &ChargePoint::get_composite_schedule, nullptr,
                    "Get Composite Schedule", "Get Composite Schedule at: "},
    CommandEndpoint{"get_configuration", "GetConfiguration", &ChargePoint::get_configuration, nullptr,
                    "Get Configuration", "Get Configuration at: "},
    CommandEndpoint{"get_diagnostics", "GetDiagnostics", &ChargePoint::get_diagnostics, nullptr, "Get Diagnostics",
                    ""},
    CommandEndpoint{"get_local_list_version", "GetLocalListVersion", nullptr, &ChargePoint::get_local_list_version,
                    "Get Local List Version", "Get Local List Version at: "},
    CommandEndpoint{"install_certificate", "InstallCertificate", &ChargePoint::install_certificate, nullptr,
                    "Install Certificate", "Install Certificate at: "},
    CommandEndpoint{"remote_start_transaction", "RemoteStartTransaction", &ChargePoint::remote_start_transaction,
                    nullptr, "Remote Start Transaction", "Remote Start Transaction at: "},
    CommandEndpoint{"remote_stop_transaction", "RemoteStopTransaction", &ChargePoint::remote_stop_transaction,
                    nullptr, "Remote Stop Transaction", "Remote Stop Transaction at: "},
    CommandEndpoint{"reserve_now", "ReserveNow", &ChargePoint::reserve_now, nullptr, "Reserve Now",
                    "Reserve Now at: "},
    CommandEndpoint{"reset", "Reset", &ChargePoint::reset, nullptr, "Reset", "Reset at: "},
    CommandEndpoint{"send_local_list", "SendLocalList", &ChargePoint::send_local_list, nullptr, "Send Local List",
                    "Send Local List at: "},
    CommandEndpoint{"set_charging_profile", "SetChargingProfile", &ChargePoint::set_charging_profile, nullptr,
                    "Set Charging Profile", "Set Charging Profile at: "},
    CommandEndpoint{"trigger_message", "TriggerMessage", &ChargePoint::trigger_message, nullptr, "Trigger Message",
                    "Trigger Message at: "},
    CommandEndpoint{"unlock_connector", "UnlockConnector", &ChargePoint::unlock_connector, nullptr,
                    "Unlock Connector", "Unlock Connector at: "},
    CommandEndpoint{"update_firmware", "UpdateFirmware", &ChargePoint::update_firmware, nullptr, "Update Firmware",
                    "Update Firmware at: "},
    CommandEndpoint{"signed_update_firmware", "SignedUpdateFirmware", &ChargePoint::signed_update_firmware, nullptr,
                    "Signed Update Firmware", "Signed Update Firmware at: "},
};

// The registry for the log: {'CP1*': <ChargePoint CP1>, ...}.
std::string registry_text() {
  std::string out = "{";
  for (const auto& cp : chargepoints().sessions()) {
    if (out.size() > 1) out += ", ";
    out += quote_text(cp->infra_id.value_or("")) + ": <ChargePoint " + cp->id + ">";
  }
  return out + "}";
}

asio::awaitable<net::Response> run_command(const CommandEndpoint* e, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  if (e->action == "GetConfiguration") LOG_DEBUG(lg(), "@GET_CONFIGURATION - CHARGEPOINTS: %s", registry_text());
  net::Response res;
  if (is_cp_connected(infra_id)) {
    // Looked up right after the check, without a pause between: the session found is the one checked.
    auto cp = chargepoints().find(infra_id);
    CommandResult result;
    if (e->with_payload) {
      auto payload = std::any_cast<json::object>(req.model);
      result = co_await ((*cp).*(e->with_payload))(std::move(payload));
    } else {
      result = co_await ((*cp).*(e->without_payload))();
    }
    res = net::Response::json_body(result_json(result));
  } else {
    res = not_connected_response();
  }
  if (!e->done_line.empty()) LOG_DEBUG(lg(), "%s%s", e->done_line, infra_id);
  co_return res;
}

net::Route command_route(net::Router& router, const CommandEndpoint& e) {
  net::Route r;
  r.method = "POST";
  r.path = "/" + std::string(e.name) + "/{infra_id}";
  r.summary = std::string(e.summary);
  if (e.with_payload) {
    r.body_schema = ocpp_payload_ref(router, e.action);
    r.body_reader = ocpp_payload_reader(e.action);
  }
  auto error_mapping = json::object{
      {"title", "Error mapping"},
      {"type", "object"},
      {"description", "The charge point's error answer: its description and details (empty when the "
                      "payload failed the OCPP schema check)"},
      {"properties", json::object{{"description", json::object{{"type", "string"}}},
                                  {"details", json::object{{"type", "object"}}}}}};
  r.response_schema = json::object{
      {"anyOf", json::array{ocpp_payload_ref(router, std::string(e.action) + "Response"), std::move(error_mapping)}}};
  const CommandEndpoint* entry = &e;
  r.handler = [entry](net::Request& req) { return run_command(entry, req); };
  return r;
}

asio::awaitable<net::Response> get_evse_status(net::Request& req) {
  const auto evse = split_evse_id(req.path_param("evse_id"));
  GetEvseStatus answer;
  answer.success = false;
  if (is_cp_connected(evse.infra_id)) {
    auto cp = chargepoints().find(evse.infra_id);
    if (const auto* s = cp->status.find(evse.connector_id)) {
      answer.success = true;
      answer.status = *s;
      co_return net::Response::json_body(model::to_api_json(answer));
    }
    LOG_DEBUG(lg(), "Get Evse Status at: %s", evse.infra_id);
    co_return net::Response::json_body(model::to_api_json(answer));
  }
  LOG_DEBUG(lg(), "Get Evse Status at: %s", evse.infra_id);
  co_return not_connected_response<GetEvseStatus>();
}

asio::awaitable<net::Response> get_firmware_version(net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  net::Response res;
  if (is_cp_connected(infra_id)) {
    const auto& fw = chargepoints().find(infra_id)->firmware_version;
    res = net::Response::json_body(
        json::object{{"firmware-version", fw ? json::value(json::string(*fw)) : json::value(nullptr)}});
  } else {
    res = not_connected_response();
  }
  LOG_DEBUG(lg(), "Get Firmware Version at: %s", infra_id);
  co_return res;
}

json::value standard_answer(bool success, std::optional<std::string> message = std::nullopt) {
  StandardResponse r;
  r.success = success;
  r.message = std::move(message);
  return model::to_api_json(r);
}

}  // namespace

std::vector<net::Route> command_routes(net::Router& router) {
  std::vector<net::Route> routes;
  for (const auto& e : kCommands) routes.push_back(command_route(router, e));

  const auto standard = model_ref<StandardResponse>(router);

  net::Route status;
  status.method = "POST";
  status.path = "/get_evse_status/{evse_id}";
  status.summary = "Get Evse Status";
  status.response_schema = model_ref<GetEvseStatus>(router);
  status.handler = get_evse_status;
  routes.push_back(std::move(status));

  net::Route firmware;
  firmware.method = "POST";
  firmware.path = "/get_firmware_version/{infra_id}";
  firmware.summary = "Get Firmware Version";
  firmware.response_schema = json::object{
      {"title", "FirmwareVersion"},
      {"type", "object"},
      {"properties",
       json::object{{"firmware-version",
                     json::object{{"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "null"}}}}}}}}};
  firmware.handler = get_firmware_version;
  routes.push_back(std::move(firmware));

  net::Route online;
  online.method = "POST";
  online.path = "/is_online";
  online.summary = "Is Online";
  online.response_schema = standard;
  online.handler = [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json_body(standard_answer(true));
  };
  routes.push_back(std::move(online));

  net::Route evse_online;
  evse_online.method = "POST";
  evse_online.path = "/is_evse_online/{infra_id}";
  evse_online.summary = "Is Evse Online";
  evse_online.response_schema = standard;
  evse_online.handler = [](net::Request& req) -> asio::awaitable<net::Response> {
    co_return net::Response::json_body(standard_answer(is_cp_connected(req.path_param("infra_id"))));
  };
  routes.push_back(std::move(evse_online));

  net::Route all_online;
  all_online.method = "POST";
  all_online.path = "/is_evse_online_all";
  all_online.summary = "Is Evse Online All";
  all_online.response_schema = standard;
  all_online.handler = [](net::Request&) -> asio::awaitable<net::Response> {
    json::array ids;
    for (const auto& id : chargepoints().ids()) ids.push_back(json::string(id));
    co_return net::Response::json_body(standard_answer(true, dump_json(ids, kPyJson)));
  };
  routes.push_back(std::move(all_online));
  return routes;
}

}  // namespace ocpp_cs::api
