#pragma once
// The BootNotification and Heartbeat of a charge point.
#include <boost/asio/awaitable.hpp>

#include "ocpp/messages.hpp"
#include "ocpp_cs/cp/backend_signals.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class BootHandler {
 public:
  BootHandler(const SessionServices& services, ChargePointState& state, BackendSignals& signals)
      : services_(services), state_(state), signals_(signals) {}

  boost::asio::awaitable<ocpp::messages::BootNotificationConfirmation> on_boot_notification(
      ocpp::messages::BootNotificationRequest request);
  boost::asio::awaitable<ocpp::messages::HeartbeatConfirmation> on_heartbeat(ocpp::messages::HeartbeatRequest request);

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  BackendSignals& signals_;
};

}  // namespace ocpp_cs
