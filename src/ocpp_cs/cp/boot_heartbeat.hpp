/*
 * Answers a charge point's boot and heartbeat messages, writes what they tell into the shared
 * `ChargePointState` and, in cloud mode, passes the boot on to the backend through
 * `BackendSignals`.
 */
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

  boost::asio::awaitable<void> on_boot_notification(ocpp::messages::BootNotificationRequest request,
                                                    ocpp::messages::BootNotificationConfirmation& confirmation);
  boost::asio::awaitable<void> on_heartbeat(ocpp::messages::HeartbeatRequest request,
                                            ocpp::messages::HeartbeatConfirmation& confirmation);

 private:
  // `ChargePoint` holds what these refer to and declares it before its `BootHandler`, so it
  // outlives the handler.
  const SessionServices& services_;
  ChargePointState& state_;
  BackendSignals& signals_;
};

}  // namespace ocpp_cs
