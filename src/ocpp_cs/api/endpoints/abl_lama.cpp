// "ABL LAMA": the energy manager sets an EVSE's limit with ABL's own DataTransfer message; it is
// forwarded as it is, and also placed as a charging slot where charging profiles are in use.
#include <boost/json.hpp>

#include <any>
#include <cmath>

#include "model/backend/requests.hpp"
#include "model/backend/responses.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/chargeprofile.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;
namespace requests = model::backend::requests;
namespace responses = model::backend::responses;

namespace {

// Nearest whole ampere, ties to the even one (15.5 -> 16, 16.5 -> 16); an unset phase stays -1, and
// so does a current no integer can hold.
std::int64_t rounded_current(double a) { return rounded_to<std::int64_t>(a).value_or(-1); }

// Tries up to two ways of setting the limit, each under its own condition: the message forwarded
// as it came, and a charging slot. Both may run for one request, and one acceptance is enough for
// success. With neither condition met, the answer stays a failure.
asio::awaitable<net::Response> set_charge_power_limit(const ApiServices& s, net::Request& req) {
  const std::string evse_id = req.path_param("evse_id");
  const auto evse = split_evse_id(evse_id);
  // The cast throws unless the route's body reader produced exactly this type, so the two must
  // change together.
  const auto body = std::any_cast<requests::SetChargePowerLimit>(req.model);

  responses::SetChargePowerLimit answer;
  answer.success = false;
  // -1 stands for no reading and remains when the connector has no phase currents.
  answer.current_L1 = answer.current_L2 = answer.current_L3 = -1;
  answer.message = "Unable to set charge power limit.";
  if (!is_cp_connected(s.registry(), evse.infra_id)) co_return not_connected_response();
  const auto cp = s.registry().find(evse.infra_id);

  if (cp->state().has_static_group_limit()) {
    messages::DataTransferRequest forward{body.vendor_id, body.message_id, body.data};
    auto sending = cp->send(std::move(forward));
    const auto result = co_await std::move(sending);
    if (is_confirmation(result)) {
      if (result_status(result) == "Accepted") {
        // Noted only after the charge point accepted the message, so a refused one leaves no trace
        // in load management.
        cp->load_management().note_lama_action(s.now());
        answer.success = true;
      } else {
        LOG_ERROR(api_log(), "Could not set Charge Power Limit - CP-Status: %s", result_status(result));
      }
    }
  }

  // Runs whether or not the forwarding above succeeded, and a failure here does not undo an
  // earlier success.
  if (cp->state().evse_lama_fallback != 0) {
    if (const auto limit = extract_limit(body.data)) {
      // The slot starts now and lasts the configured duration: a limit of 16 read from the data
      // becomes a 16 A slot for this connector.
      const auto profile = ChargeProfileFactory::generate_chargingslot_profile(
          s.now(), s.sessions->settings.LAMA.CHARGINGSLOT_DURATION, *limit, "A");
      const auto result = co_await cp->load_management().send_charging_profile(evse.connector_id, profile);
      if (!is_confirmation(result)) {
        LOG_WARNING(api_log(), "LAMA: Could not set fallback charging profile - Response Error!");
      } else if (result_status(result) == "Accepted") {
        LOG_INFO(api_log(), "LAMA: Successfully set charging profile/slot with limit %s A", *limit);
        answer.success = true;
      } else {
        LOG_WARNING(api_log(), "LAMA: Could not set fallback charging profile/slot! Status: %s", result_status(result));
      }
    } else {
      LOG_WARNING(api_log(), "Could not extract limit from the requests data: %s", body.data);
    }
  }

  // The message is settled before the readings, because a missing reading appends to it: "Success.
  // No current reading...".
  if (answer.success) answer.message = "Success.";
  // Status and currents are read after the waits above, so they show what the session holds once
  // the charge point has answered.
  if (const auto* s = cp->state().status.find(evse.connector_id)) answer.status = *s;
  if (const auto* p = cp->state().phase_reading.find(evse.connector_id)) {
    answer.current_L1 = rounded_current(p->L1);
    answer.current_L2 = rounded_current(p->L2);
    answer.current_L3 = rounded_current(p->L3);
  } else {
    *answer.message += " No current reading...";
  }
  LOG_DEBUG(api_log(), "Set Charge Power Limit at: %s", evse_id);
  co_return net::Response::json_body(model::to_api_json(answer));
}

}  // namespace

std::vector<net::Route> abl_lama_routes(net::Router& router, const ApiServices& s) {
  net::Route limit;
  limit.method = "POST";
  limit.path = "/set_charge_power_limit/{evse_id}";
  limit.summary = "Set Charge Power Limit";
  limit.body_schema = model_ref<requests::SetChargePowerLimit>(router);
  limit.body_reader = model_reader<requests::SetChargePowerLimit>();
  limit.response_schema = model_ref<responses::SetChargePowerLimit>(router);
  // The name must match the placeholder in the path, which the handler reads as well.
  limit.affinity = evse_id_param("evse_id");
  limit.handler = bound(s, set_charge_power_limit);
  return {std::move(limit)};
}

}  // namespace ocpp_cs::api
