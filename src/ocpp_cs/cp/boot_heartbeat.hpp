#pragma once
// The BootNotification and Heartbeat of a charge point.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "ocpp_cs/cp/backend_signals.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class BootHandler {
 public:
  BootHandler(const SessionServices& services, ChargePointState& state, BackendSignals& signals)
      : services_(services), state_(state), signals_(signals) {}

  boost::asio::awaitable<boost::json::object> on_boot_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_heartbeat(boost::json::object request);

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  BackendSignals& signals_;
};

}  // namespace ocpp_cs
