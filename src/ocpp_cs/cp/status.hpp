#pragma once
// Connector status (StatusNotification) and the meter-value configuration that follows it: a
// charge point samples fast while it charges.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ocpp/messages.hpp"
#include "ocpp_cs/cp/anchor.hpp"
#include "ocpp_cs/cp/chargepoint_commands.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class StatusHandler {
 public:
  StatusHandler(const SessionServices& services, ChargePointState& state, Commands& commands, Anchor& anchor)
      : services_(services), state_(state), commands_(commands), anchor_(anchor) {}

  boost::asio::awaitable<void> on_status_notification(ocpp::messages::StatusNotificationRequest request,
                                                      ocpp::messages::StatusNotificationConfirmation& confirmation);

  // The meter-value configuration every connection starts with.
  void set_ocpp_config_default_values();
  void set_meter_values_interval(int seconds);
  void adjust_meter_values_config(const std::string& new_status, int connector_id);
  // One ChangeConfiguration in a detached task under the command task limit.
  void start_change_configuration(std::string key, std::string value);

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  Commands& commands_;
  Anchor& anchor_;
};

}  // namespace ocpp_cs
