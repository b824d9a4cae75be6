// The standard OCPP command endpoints, EVSE status, firmware version and the online checks.
#include <boost/json.hpp>

#include <any>

#include "model/backend/responses.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/ocpp_schema.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/logging.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
using model::backend::responses::GetEvseStatus;
using model::backend::responses::StandardResponse;

namespace {

// The registry for the log: {'CP1*': <ChargePoint CP1>, ...}.
std::string registry_text(const ChargePointRegistry& registry) {
  // The opening brace makes the size 1, so a size above 1 means an entry has been written and a
  // comma is due. No sessions give "{}".
  std::string out = "{";
  for (const auto& cp : registry.sessions()) {
    if (out.size() > 1) out += ", ";
    out += quote_text(cp->state().infra_id.value_or("")) + ": <ChargePoint " + cp->id + ">";
  }
  return out + "}";
}

// Sends one OCPP command to a connected charge point and returns its result as JSON. The entry is
// a pointer into the command table, which tells whether a body is expected and which line to log
// at the end.
asio::awaitable<net::Response> run_command(const ApiServices& s, const CommandInfo* e, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  if (e->id == Command::get_configuration) LOG_DEBUG(api_log(), "@GET_CONFIGURATION - CHARGEPOINTS: %s", registry_text(s.registry()));
  net::Response res;
  if (is_cp_connected(s.registry(), infra_id)) {
    // Looked up right after the check, without a pause between: the session found is the one checked.
    auto cp = s.registry().find(infra_id);
    json::object payload;
    // The model holds a json::object only because command_route() sets a body reader under the
    // same takes_payload condition. Other commands are sent with an empty payload.
    if (e->takes_payload) payload = std::any_cast<json::object>(req.model);
    const CommandResult result = co_await cp->command(e->id, std::move(payload));
    res = net::Response::json_body(result_json(result));
  } else {
    res = not_connected_response();
  }
  // Logged for a charge point that is not connected too, since both branches come here.
  if (!e->done_line.empty()) LOG_DEBUG(api_log(), "%s%s", e->done_line, infra_id);
  co_return res;
}

// Builds the route of one table entry: its path from the name, its body schema from the action and
// its response schema from the action with "Response" appended.
net::Route command_route(net::Router& router, const ApiServices& s, const CommandInfo& e) {
  net::Route r;
  r.method = "POST";
  r.path = "/" + std::string(e.name) + "/{infra_id}";
  r.summary = std::string(e.summary);
  if (e.takes_payload) {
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
  // A caller may get either form, the command's own response payload or the charge point's error,
  // so the schema offers both.
  r.response_schema = json::object{
      {"anyOf", json::array{ocpp_payload_ref(router, std::string(e.action) + "Response"), std::move(error_mapping)}}};
  r.affinity = infra_id_param("infra_id");
  // The handler keeps this address for as long as the route exists, so `e` must be an entry of a
  // lasting table and not a temporary.
  const CommandInfo* entry = &e;
  // ApiServices is captured by value and run_command() takes a reference to that copy, so the
  // handler must stay alive until the coroutine it started has finished.
  r.handler = [s, entry](net::Request& req) { return run_command(s, entry, req); };
  return r;
}

// Has three outcomes: a known connector status gives success with that status, a connected charge
// point without a status for this connector gives success false, and an unconnected one gives the
// not-connected answer in this endpoint's own response type.
asio::awaitable<net::Response> get_evse_status(const ApiServices& s, net::Request& req) {
  const auto evse = split_evse_id(req.path_param("evse_id"));
  GetEvseStatus answer;
  answer.success = false;
  if (is_cp_connected(s.registry(), evse.infra_id)) {
    auto cp = s.registry().find(evse.infra_id);
    if (const auto* s = cp->state().status.find(evse.connector_id)) {
      answer.success = true;
      answer.status = *s;
      co_return net::Response::json_body(model::to_api_json(answer));
    }
    LOG_DEBUG(api_log(), "Get Evse Status at: %s", evse.infra_id);
    co_return net::Response::json_body(model::to_api_json(answer));
  }
  LOG_DEBUG(api_log(), "Get Evse Status at: %s", evse.infra_id);
  co_return not_connected_response<GetEvseStatus>();
}

asio::awaitable<net::Response> get_firmware_version(const ApiServices& s, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  net::Response res;
  // No co_await lies between this check and the read of the session's state, so the coroutine does
  // not pause between them.
  if (is_cp_connected(s.registry(), infra_id)) {
    const auto& fw = s.registry().find(infra_id)->state().firmware_version;
    // A charge point that has not given its version yields null under the key, which the response
    // schema allows; the key itself is always present for a connected one.
    res = net::Response::json_body(
        json::object{{"firmware-version", fw ? json::value(json::string(*fw)) : json::value(nullptr)}});
  } else {
    res = not_connected_response();
  }
  LOG_DEBUG(api_log(), "Get Firmware Version at: %s", infra_id);
  co_return res;
}

// What a tolerant session has forgiven the charge point since the session began.
asio::awaitable<net::Response> get_deviations(const ApiServices& s, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  if (!is_cp_connected(s.registry(), infra_id)) {
    // The body is built by hand here so that it can go out with status 404.
    json::value body = model::to_api_json(create_response_cp_not_connected());
    co_return net::Response::json_body(std::move(body), 404);
  }
  json::array deviations;
  // Each counter is keyed by action, field and kind, and becomes one row. Three readings with an
  // unlisted unit would give action "MeterValues", field "meterValue.sampledValue.unit", kind
  // "unlisted_value" and count 3.
  for (const auto& [key, count] : s.registry().find(infra_id)->deviations().counts()) {
    const auto& [action, field, kind] = key;
    deviations.push_back(json::object{{"action", action}, {"field", field}, {"kind", kind}, {"count", count}});
  }
  co_return net::Response::json_body(json::object{{"infra_id", infra_id}, {"deviations", std::move(deviations)}});
}

// The shared answer of the online checks; the message is left unset unless one is passed.
json::value standard_answer(bool success, std::optional<std::string> message = std::nullopt) {
  StandardResponse r;
  r.success = success;
  r.message = std::move(message);
  return model::to_api_json(r);
}

}  // namespace

// Builds the table's command routes first, then the hand-written ones. The order in the returned
// list follows the order of the push_back calls.
std::vector<net::Route> command_routes(net::Router& router, const ApiServices& s) {
  std::vector<net::Route> routes;
  // An entry with an empty summary gets no route. The loop variable must stay a reference, because
  // command_route() keeps the entry's address.
  for (const auto& e : kCommands)
    if (!e.summary.empty()) routes.push_back(command_route(router, s, e));

  const auto standard = model_ref<StandardResponse>(router);

  net::Route status;
  status.method = "POST";
  status.path = "/get_evse_status/{evse_id}";
  status.summary = "Get Evse Status";
  status.response_schema = model_ref<GetEvseStatus>(router);
  status.affinity = evse_id_param("evse_id");
  status.handler = bound(s, get_evse_status);
  routes.push_back(std::move(status));

  net::Route firmware;
  firmware.method = "POST";
  firmware.path = "/get_firmware_version/{infra_id}";
  firmware.summary = "Get Firmware Version";
  // Written out by hand because the handler builds its JSON without a model type; a change to one
  // needs the same change in the other.
  firmware.response_schema = json::object{
      {"title", "FirmwareVersion"},
      {"type", "object"},
      {"properties",
       json::object{{"firmware-version",
                     json::object{{"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "null"}}}}}}}}};
  firmware.affinity = infra_id_param("infra_id");
  firmware.handler = bound(s, get_firmware_version);
  routes.push_back(std::move(firmware));

  net::Route deviations;
  deviations.method = "POST";
  deviations.path = "/get_deviations/{infra_id}";
  deviations.summary = "Get Deviations";
  // Describes one row of get_deviations(), so its four names must match the keys written there.
  const json::object count_row{
      {"type", "object"},
      {"properties", json::object{{"action", json::object{{"type", "string"}}},
                                  {"field", json::object{{"type", "string"}}},
                                  {"kind", json::object{{"type", "string"}}},
                                  {"count", json::object{{"type", "integer"}}}}}};
  deviations.response_schema = json::object{
      {"title", "Deviations"},
      {"type", "object"},
      {"description", "The deviations from the OCPP schemas a tolerant session (OCPP_CS_VALIDATION=tolerant) "
                      "forgave the charge point since its session began, per action, field and kind"},
      {"properties", json::object{{"infra_id", json::object{{"type", "string"}}},
                                  {"deviations", json::object{{"type", "array"}, {"items", count_row}}}}}};
  deviations.affinity = infra_id_param("infra_id");
  deviations.handler = bound(s, get_deviations);
  routes.push_back(std::move(deviations));

  net::Route online;
  online.method = "POST";
  online.path = "/is_online";
  online.summary = "Is Online";
  online.response_schema = standard;
  // Looks up no charge point: being able to answer is the whole result, so success is always true.
  online.handler = [](net::Request&) -> asio::awaitable<net::Response> {
    co_return net::Response::json_body(standard_answer(true));
  };
  routes.push_back(std::move(online));

  net::Route evse_online;
  evse_online.method = "POST";
  evse_online.path = "/is_evse_online/{infra_id}";
  evse_online.summary = "Is Evse Online";
  evse_online.response_schema = standard;
  evse_online.affinity = infra_id_param("infra_id");
  // The coroutine reads `s` through the lambda object itself, so the stored handler must outlive
  // each call. Whether the charge point is connected is carried by the success field alone.
  evse_online.handler = [s](net::Request& req) -> asio::awaitable<net::Response> {
    co_return net::Response::json_body(standard_answer(is_cp_connected(s.registry(), req.path_param("infra_id"))));
  };
  routes.push_back(std::move(evse_online));

  net::Route all_online;
  all_online.method = "POST";
  all_online.path = "/is_evse_online_all";
  all_online.summary = "Is Evse Online All";
  all_online.response_schema = standard;
  all_online.handler = [s](net::Request& req) -> asio::awaitable<net::Response> {
    // A node of a cluster answers for every node's charge points.
    auto* fleet = s.sessions->fleet.get();
    std::vector<std::string> listed;
    // A forwarded request is answered from this node's own registry, so it does not set off
    // another round of asking the fleet. Without a fleet, the local list is the full answer.
    if (fleet && !req.forwarded) listed = co_await fleet->connected_infra_ids();
    else listed = s.registry().ids();
    json::array ids;
    for (const auto& id : listed) ids.push_back(json::string(id));
    // The list travels as JSON text inside the message field, so a caller has to parse that text
    // again to get the ids. With nothing connected, success is still true and the text is an empty
    // list.
    co_return net::Response::json_body(standard_answer(true, dump_json(ids, kPyJson)));
  };
  routes.push_back(std::move(all_online));
  return routes;
}

}  // namespace ocpp_cs::api
