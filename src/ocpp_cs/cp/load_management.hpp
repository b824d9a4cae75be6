#pragma once
// Load management on the charge point: fallback profile, limits, static group limit.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "model/backend/lama/types.hpp"
#include "ocpp_cs/chargeprofile.hpp"
#include "ocpp_cs/cp/anchor.hpp"
#include "ocpp_cs/cp/chargepoint_commands.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class LoadManagement {
 public:
  LoadManagement(const SessionServices& services, ChargePointState& state, Commands& commands, Anchor& anchor)
      : services_(services), state_(state), commands_(commands), anchor_(anchor) {}

  // The load-management configuration of a load-managed charge point's connection.
  void set_lama_config();
  boost::asio::awaitable<bool> set_fallback_profile();
  boost::asio::awaitable<bool> set_static_group_limit();
  model::backend::lama::EvseValues get_lama_values(int connector_id) const;
  boost::asio::awaitable<bool> set_lama_limit(int connector_id, double limit, std::string unit = "A");
  // SetChargingProfile with a profile of ChargeProfileFactory; the history record shows the
  // profile in its object form.
  boost::asio::awaitable<Outcome<ocpp::messages::SetChargingProfileConfirmation>> send_charging_profile(
      int connector_id, const ChargingProfile& profile);
  // The load-management system was heard from: a static group limit may be sent for a minute.
  void note_lama_action(DateTime at) { state_.last_lama_action = at; }

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  Commands& commands_;
  Anchor& anchor_;
};

}  // namespace ocpp_cs
