/*
 * Sends load-management settings and limits to a charge point and reports its current readings.
 * Charging profiles are built by ChargeProfileFactory and go through send_charging_profile, while
 * the static group limit travels as a vendor DataTransfer. The senders return true only for an
 * "Accepted" answer. They share the session state: an accepted connector limit leaves its time
 * there, which get_lama_values later reports.
 */
#include <chrono>

#include "model/common/enums.hpp"
#include "ocpp_cs/cp/load_management.hpp"
#include "ocpp_cs/chargeprofile.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/cp/timed_task.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<Outcome<messages::SetChargingProfileConfirmation>> LoadManagement::send_charging_profile(
    int connector_id, const ChargingProfile& profile) {
  // The same profile is passed in two forms, one for the CALL and one for the history. `profile`
  // is held by reference, so the caller must keep it alive until the awaited send is done.
  auto sending = commands_.send(profile.request(connector_id), profile.record_request(connector_id));
  co_return co_await std::move(sending);
}

void LoadManagement::set_lama_config() {
  // Both tasks only queue their CALLs: the message layer sends them after the default
  // meter-value configuration started just before, so this value of the key wins.
  const double limit = services_.settings.OCPP_CS.COMMAND_TASK_TIMEOUT;
  auto ex = services_.executor;
  messages::ChangeConfigurationRequest measurands{"MeterValuesSampledData", "Energy.Active.Import.Register,Current.Import"};
  // The lambda captures nothing and takes all it needs as parameters, because those are kept in
  // the coroutine frame while captures would die with the temporary lambda. The unnamed shared_ptr
  // holds the anchor for as long as the detached task runs.
  spawn_detached(ex, [](std::shared_ptr<void>, Commands& commands, messages::ChangeConfigurationRequest req,
                        double secs) -> asio::awaitable<void> {
    auto sending = commands.send(std::move(req));
    co_await run_task_with_timeout(std::move(sending), "change_configuration", secs);
  }(anchor_.hold(), commands_, std::move(measurands), limit), "change_configuration");
  // A fallback of 0 means none is configured, so no profile is sent.
  if (state_.evse_lama_fallback != 0) {
    spawn_detached(ex, [](std::shared_ptr<void>, LoadManagement& lama, double secs) -> asio::awaitable<void> {
      co_await run_task_with_timeout(lama.set_fallback_profile(), "set_fallback_profile", secs);
    }(anchor_.hold(), *this, limit), "set_fallback_profile");
  }
}

asio::awaitable<bool> LoadManagement::set_fallback_profile() {
  const auto profile = ChargeProfileFactory::generate_fallback_profile(services_.now(), state_.evse_lama_fallback, "A");
  // In OCPP 1.6, connector 0 addresses the charge point as a whole, so the fallback is not tied to
  // one connector.
  const auto result = co_await send_charging_profile(0, profile);
  if (!is_confirmation(result)) {
    LOG_INFO(cp_log(), "LAMA: Could not set fallback charging profile - Response Error!");
    co_return false;
  }
  if (result_status(result) == "Accepted") {
    LOG_INFO(cp_log(), "LAMA: Successfully set fallback charging profile with limit %s A", state_.evse_lama_fallback);
    co_return true;
  }
  LOG_INFO(cp_log(), "LAMA: Could not set fallback charging profile! Status: %s", result_status(result));
  co_return false;
}

asio::awaitable<bool> LoadManagement::set_static_group_limit() {
  const auto now = services_.now();
  // A group limit goes out only if the load-management system was heard from within the last 60
  // seconds. With now at 12:05:00, a contact at 12:03:59 is too old, while one at exactly 12:04:00
  // still passes. No contact at all also refuses.
  if (!state_.last_lama_action || *state_.last_lama_action < now.plus(std::chrono::seconds(-60))) {
    LOG_INFO(cp_log(),
             "LAMA: Not setting static_group limit for %s since last communication with OpenEMS was longer "
             "than 1 minute ago at: %s ",
             state_.infra_id, state_.last_lama_action);
    co_return false;
  }
  // A missing name leaves the logicalid empty and a missing limit is written as "None". With name
  // "g1" and an integer limit of 16 the text is "logicalid=g1;value=16".
  const std::string data = "logicalid=" + state_.ocpp_limit_name.value_or("") +
                           ";value=" + (state_.static_group_limit ? std::to_string(*state_.static_group_limit) : "None");
  LOG_INFO(cp_log(), "LAMA: Setting static_group_limit for %s: data=%s", state_.infra_id, data);
  messages::DataTransferRequest request{"ABL", "SetLimit", data};
  auto sending = commands_.send(std::move(request));
  const auto result = co_await std::move(sending);
  // An error mapping has an empty status text, so this one comparison returns false for errors and
  // refusals alike.
  co_return result_status(result) == "Accepted";
}

// Nothing is requested from the charge point: the values come from the session state, and a field
// without an entry for the connector keeps its default.
model::backend::lama::EvseValues LoadManagement::get_lama_values(int connector_id) const {
  model::backend::lama::EvseValues v;
  if (const auto* s = state_.status.find(connector_id))
    v.status = model::enum_from_text<model::common::ChargePointStatus>(*s);
  if (const auto* m = state_.cp_meters.find(connector_id)) {
    // Truncated toward zero; a reading beyond the integer range is left out rather than made up.
    v.meter_value = truncated_to<std::int64_t>(m->get_last_raw_data());
    if (auto t = m->get_last_timestamp()) v.timestamp = *t;
  }
  if (const auto* p = state_.phase_reading.find(connector_id)) {
    v.phase_1 = p->L1;
    v.phase_2 = p->L2;
    v.phase_3 = p->L3;
  }
  if (const auto* t = state_.last_set_limit.find(connector_id)) v.last_set_limit = *t;
  return v;
}

asio::awaitable<bool> LoadManagement::set_lama_limit(int connector_id, double limit, std::string unit) {
  const auto profile = ChargeProfileFactory::generate_chargingslot_profile(
      services_.now(), services_.settings.LAMA.CHARGINGSLOT_DURATION, limit, unit);
  const auto result = co_await send_charging_profile(connector_id, profile);
  if (!is_confirmation(result)) {
    LOG_INFO(cp_log(), "LAMA: Could not set limit for connector %s - Response Error!", connector_id);
    co_return false;
  }
  if (result_status(result) == "Accepted") {
    LOG_INFO(cp_log(), "LAMA: Successfully set limit for connector %s to %s %s", connector_id, limit, unit);
    // Set only after acceptance, so a refused or failed attempt keeps the time of the last limit
    // that took effect.
    state_.last_set_limit.set(connector_id, services_.now());
    co_return true;
  }
  LOG_INFO(cp_log(), "LAMA: Could not set limit for connector %s! Status: %s", connector_id, result_status(result));
  co_return false;
}

}  // namespace ocpp_cs
