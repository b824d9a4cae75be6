// Remote start and stop on behalf of a roaming service provider.
#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "model/backend/requests.hpp"
#include "model/json_mapping.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
using model::backend::requests::RemoteStartExternalTransaction;
using model::backend::requests::RemoteStopExternalTransaction;
using model::backend::requests::RemoteStopTransactionNoId;

namespace {

// The connected session of `infra_id`, or null after logging that there is none. The session is
// taken in the same step as the check, so the one checked is the one used.
std::shared_ptr<ChargePoint> connected_cp(const ApiServices& s, const std::string& infra_id) {
  // The returned pointer shares ownership, so a handler that holds it across a co_await keeps the
  // session object alive even if the registry lets go of it meanwhile.
  if (auto cp = s.registry().find(infra_id)) return cp;
  LOG_ERROR(api_log(), "%s", "Could not find connected CP with ID: " + infra_id);
  return nullptr;
}

// Both stop handlers answer with this when the store finds no matching transaction; no command is
// sent to the charge point then.
json::object rejected() { return json::object{{"status", "Rejected"}}; }

// The std::any holds exactly a T and the handler takes it out of req.model with an any_cast to the
// same type, so a route's reader and its handler must name the same T.
template <class T>
net::BodyReader reader_of() {
  return [](const json::value& body) -> std::any {
    T read;
    try {
      read = model::from_json<T>(body);
    } catch (const model::ReadError& e) {
      // Turns the model's own ReadError into the router's validation error, with "body" as the
      // start of the reported location.
      throw net::RequestValidationError(e.detail({std::string("body")}));
    }
    // A connector number names a session's connector (an int there): a wider one is no connector.
    if constexpr (std::is_same_v<T, RemoteStartExternalTransaction>) {
      // The later static_cast<int> calls rely on this range: 2147483647 passes and keeps its
      // value, 2147483648 is refused here. Connector 0 is accepted.
      if (read.connector_id < 0 || read.connector_id > std::numeric_limits<std::int32_t>::max())
        throw net::RequestValidationError({json::value("body"), json::value("connector_id")},
                                                "Input should be between 0 and 2147483647", "value_error");
    }
    return read;
  };
}

// Fills in what the three routes share. The caller still has to set affinity and handler before it
// hands the route over.
template <class T>
net::Route post_route(net::Router& router, std::string path, std::string summary) {
  net::Route r;
  r.method = "POST";
  r.path = std::move(path);
  r.summary = std::move(summary);
  model::SchemaRegistry schemas;
  r.body_schema = schemas.ref<T>();
  // The body schema refers to components by name, so those collected while building it must be
  // added to the router too.
  for (const auto& kv : schemas.components()) router.add_component_schema(std::string(kv.key()), kv.value());
  r.body_reader = reader_of<T>();
  return r;
}

// Sets the external session's data for the connector, before the command leaves: a
// StartTransaction that overtakes the command's answer must already find it.
void set_external_data(ChargePoint& cp, const RemoteStartExternalTransaction& body) {
  cp.transactions().prepare_remote_start(static_cast<int>(body.connector_id), body.external_id, body.service_provider,
                                         body.external_ref, body.external_infos, body.emp_id);
}

// Works in the order prepare, send, undo: the external data is stored in the session first, then
// the command is awaited, and the data is cleared again if the charge point does not take the
// command.
asio::awaitable<net::Response> remote_start_external(const ApiServices& s, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  // A copy held in the coroutine's own frame, still needed after the command's answer to name the
  // connector to reset.
  const auto body = std::any_cast<RemoteStartExternalTransaction>(req.model);
  net::Response answer;
  if (auto cp = connected_cp(s, infra_id)) {
    set_external_data(*cp, body);
    // Only the external id, as id_tag, and the connector travel to the charge point. The provider,
    // reference and other details stay in the session's prepared data.
    json::object request{{"id_tag", body.external_id}, {"connector_id", body.connector_id}};
    const auto result = co_await cp->command(Command::remote_start_transaction, std::move(request));
    // A refusal means no transaction follows; so does an error answer, which carries no status.
    if (!is_confirmation(result) || result_status(result) == "Rejected")
      cp->transactions().reset_external_data(static_cast<int>(body.connector_id));
    // Also reached after a refusal or an error answer, so the caller sees the charge point's own
    // result in each case.
    answer = net::Response::json_body(result_json(result));
  } else {
    answer = not_connected_response();
  }
  LOG_DEBUG(api_log(), "%s", "Remote Start External Transaction at: " + infra_id);
  co_return answer;
}

// Stops by reference in two steps: the store translates external_ref into a transaction id, and
// that id goes into the ordinary remote stop command.
asio::awaitable<net::Response> remote_stop_external(const ApiServices& s, net::Request& req) {
  const std::string infra_id = req.path_param("infra_id");
  const auto body = std::any_cast<RemoteStopExternalTransaction>(req.model);
  net::Response answer;
  if (auto cp = connected_cp(s, infra_id)) {
    // The search takes infra_id as well as the reference, so it concerns this charge point's
    // transactions. The session was found before this wait, so nothing is looked up for a charge
    // point that is not connected.
    const auto found =
        co_await s.store().get_incomplete_transaction_by_external_ref(infra_id, body.external_ref);
    if (found) {
      LOG_INFO(api_log(), "Trying to stop external transaction (e.g. Hubject)");
      json::object request{{"transaction_id", *found}};
      const auto result = co_await cp->command(Command::remote_stop_transaction, std::move(request));
      answer = net::Response::json_body(result_json(result));
    } else {
      LOG_ERROR(api_log(), "%s", "Could not find open transaction with external_ref: " + body.external_ref);
      answer = net::Response::json_body(rejected());
    }
  } else {
    answer = not_connected_response();
  }
  LOG_DEBUG(api_log(), "%s", "Remote Stop External Transaction at: " + infra_id);
  co_return answer;
}

// Like remote_stop_external, but for a caller who knows neither transaction id nor reference:
// charge point, connector and rfid together pick the transaction.
asio::awaitable<net::Response> remote_stop_no_id(const ApiServices& s, net::Request& req) {
  const auto body = std::any_cast<RemoteStopTransactionNoId>(req.model);
  net::Response answer;
  if (auto cp = connected_cp(s, body.infra_id)) {
    const auto found =
        co_await s.store().get_remotely_started_transaction(body.infra_id, body.connector_id, body.rfid);
    if (found) {
      json::object request{{"transaction_id", *found}};
      const auto result = co_await cp->command(Command::remote_stop_transaction, std::move(request));
      answer = net::Response::json_body(result_json(result));
    } else {
      answer = net::Response::json_body(rejected());  // the store has said why
    }
  } else {
    answer = not_connected_response();
  }
  LOG_DEBUG(api_log(), "%s", "Remote Stop Transaction No Id at: " + body.infra_id);
  co_return answer;
}

}  // namespace

// The name given to each affinity must match where the id stands: the path placeholder for the
// first two routes, a body field for the third. Both ways lead a request to the node holding that
// charge point's session.
std::vector<net::Route> external_transaction_routes(net::Router& router, const ApiServices& s) {
  auto start = post_route<RemoteStartExternalTransaction>(router, "/remote_start_external_transaction/{infra_id}",
                                                          "Remote Start External Transaction");
  start.affinity = infra_id_param("infra_id");
  start.handler = bound(s, remote_start_external);
  auto stop = post_route<RemoteStopExternalTransaction>(router, "/remote_stop_external_transaction/{infra_id}",
                                                        "Remote Stop External Transaction");
  stop.affinity = infra_id_param("infra_id");
  stop.handler = bound(s, remote_stop_external);
  auto stop_no_id =
      post_route<RemoteStopTransactionNoId>(router, "/remote_stop_transaction_no_id/", "Remote Stop Transaction No Id");
  // This path has no placeholder, so the id has to be read from the body, as the handler does.
  stop_no_id.affinity = infra_id_in_body("infra_id");
  stop_no_id.handler = bound(s, remote_stop_no_id);
  return {std::move(start), std::move(stop), std::move(stop_no_id)};
}

}  // namespace ocpp_cs::api
