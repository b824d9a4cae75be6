// "HEMS": the home energy manager on site lists the charge points, reads a connector's live
// values and sets a current limit through a charging slot.
#include <boost/json.hpp>

#include <any>

#include "model/backend/requests.hpp"
#include "model/backend/responses.hpp"
#include "model/common/enums.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace requests = model::backend::requests;
namespace responses = model::backend::responses;

namespace {

// Lists this node's sessions first, converts the list to JSON, then appends what the other nodes
// list. A forwarded request skips the second part, which keeps nodes from asking each other in
// circles.
asio::awaitable<net::Response> get_connected_infra(const ApiServices& s, net::Request& req) {
  responses::GetConnectedEvse answer;
  answer.success = true;
  for (const auto& cp : s.registry().sessions())
    answer.infra.push_back({cp->state().infra_id.value_or(""), cp->state().charge_point_vendor, cp->state().charge_point_model});
  // Converted before merging, so items from other nodes can be appended as they came, without
  // being read into the response type.
  auto body = model::to_api_json(answer);
  // A node of a cluster answers for every node's charge points, each node listing its own.
  if (auto* fleet = s.sessions->fleet.get(); fleet && !req.forwarded) {
    // This reference stays good across the wait below because body lives in the coroutine's frame
    // and is not changed until the loop appends to it.
    auto& infra = body.as_object()["infra"].as_array();
    const auto others = co_await fleet->ask_other_nodes(req);
    for (const auto& other : others) {
      // An answer without an "infra" array adds nothing and does not fail the request.
      const auto answer = json_answer(other);
      if (const auto* theirs = answer.if_contains("infra"); theirs && theirs->is_array())
        for (const auto& item : theirs->get_array()) infra.push_back(item);
    }
  }
  co_return net::Response::json_body(std::move(body));
}

// Reads the session's held state only; nothing is asked of the charge point. Without a suspension
// point after the lookup, the pointers into that state are used in one uninterrupted run.
asio::awaitable<net::Response> get_evse_values(const ApiServices& s, net::Request& req) {
  const auto evse = split_evse_id(req.path_param("evse_id"));
  // Must come before the lookup below, whose result is used without a null test.
  if (!is_cp_connected(s.registry(), evse.infra_id)) co_return not_connected_response<responses::GetEvseValues>();
  const auto cp = s.registry().find(evse.infra_id);

  responses::GetEvseValues answer;
  answer.success = true;
  // These lookups give null when the connector has no entry; each part is then left out
  // separately, so a connector with a meter but no phase reading still gets its timestamp and
  // meter value.
  const auto* status = cp->state().status.find(evse.connector_id);
  const auto* meter = cp->state().cp_meters.find(evse.connector_id);
  if (meter) answer.timestamp = meter->get_last_timestamp();
  if (const auto* p = cp->state().phase_reading.find(evse.connector_id)) {
    answer.phase_1 = p->L1;
    answer.phase_2 = p->L2;
    answer.phase_3 = p->L3;
    answer.power = p->get_live_power();
  }
  auto body = model::to_api_json(answer);
  // Written as held: the status text as reported and the energy reading with its fraction.
  auto& o = body.as_object();
  // Set after the conversion to JSON, since the conversion would otherwise decide their form.
  if (status) o["status"] = *status;
  if (meter) o["meter_value"] = meter->get_last_raw_data();
  co_return net::Response::json_body(std::move(body));
}

// Sets a limit only on a charge point whose evse_lama_fallback is not 0. The answer starts as a
// failure and is turned into a success in one place, once the limit has been taken.
asio::awaitable<net::Response> set_profile_charge_power_limit(const ApiServices& s, net::Request& req) {
  const std::string evse_id = req.path_param("evse_id");
  const auto evse = split_evse_id(evse_id);
  const auto body = std::any_cast<requests::SetProfileChargePowerLimit>(req.model);
  responses::SetProfileChargePowerLimit answer;
  // Stands unchanged when set_lama_limit yields false, so that case needs no branch of its own.
  answer.success = false;
  answer.message = "Unable to set charge power limit.";
  if (!is_cp_connected(s.registry(), evse.infra_id)) co_return not_connected_response<responses::SetProfileChargePowerLimit>();
  const auto cp = s.registry().find(evse.infra_id);
  if (cp->state().evse_lama_fallback != 0) {
    // The unit is fixed here: a body limit of 16 is passed on as 16 with "A". The LAMA set_limits
    // handler takes the unit from the request instead.
    if (co_await cp->load_management().set_lama_limit(evse.connector_id, body.limit, "A")) {
      answer.success = true;
      answer.message = "Success.";
    }
  } else {
    answer.message = "Warning: LAMA via ChargingProfiles is not activated (=>evse_lama_fallback not set)!";
    LOG_ERROR(api_log(), "%s", *answer.message);
  }
  // Logged for a failed attempt too, so this line alone does not show that the limit is in force.
  LOG_DEBUG(api_log(), "Set Charge Power Limit %s via ChargingProfiles at: %s", body.limit, evse_id);
  co_return net::Response::json_body(model::to_api_json(answer));
}

}  // namespace

// The list route has no affinity, because its handler gathers from each node itself. The other two
// concern one connector and go by evse_id to the node that holds its charge point.
std::vector<net::Route> hems_routes(net::Router& router, const ApiServices& s) {
  net::Route infra;
  infra.method = "POST";
  infra.path = "/get_connected_infra";
  infra.summary = "Get Connected Infra";
  infra.response_schema = model_ref<responses::GetConnectedEvse>(router);
  infra.handler = bound(s, get_connected_infra);

  net::Route values;
  values.method = "POST";
  values.path = "/get_evse_values/{evse_id}";
  values.summary = "Get Evse Values";
  values.response_schema = model_ref<responses::GetEvseValues>(router);
  values.affinity = evse_id_param("evse_id");
  values.handler = bound(s, get_evse_values);

  net::Route limit;
  limit.method = "POST";
  limit.path = "/set_profile_charge_power_limit/{evse_id}";
  limit.summary = "Set Profile Charge Power Limit";
  limit.body_schema = model_ref<requests::SetProfileChargePowerLimit>(router);
  // Must name the type that set_profile_charge_power_limit takes out of req.model.
  limit.body_reader = model_reader<requests::SetProfileChargePowerLimit>();
  limit.response_schema = model_ref<responses::SetProfileChargePowerLimit>(router);
  limit.affinity = evse_id_param("evse_id");
  limit.handler = bound(s, set_profile_charge_power_limit);

  return {std::move(infra), std::move(values), std::move(limit)};
}

}  // namespace ocpp_cs::api
