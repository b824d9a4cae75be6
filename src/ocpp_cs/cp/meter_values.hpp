#pragma once
// Meter values of a charge point: phase currents, energy register readings, the meter record of
// the running transaction with its store writes, and the forwarding of the meter state.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ocpp/messages.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"
#include "ocpp_cs/cp/status.hpp"

namespace ocpp_cs {

class MeterValueHandler {
 public:
  MeterValueHandler(const SessionServices& services, ChargePointState& state, StatusHandler& status)
      : services_(services), state_(state), status_(status) {}

  boost::asio::awaitable<ocpp::messages::MeterValuesConfirmation> on_meter_values(
      ocpp::messages::MeterValuesRequest request);
  // The meter values of a MeterValues request or of a StopTransaction's transaction data. Throws
  // ValueError for a value that is not a number or a timestamp it cannot read; what was
  // processed before stays applied.
  // `action` names the calling request ("meter_values" or "stop_transaction") for the debug log.
  boost::asio::awaitable<void> process_meter_values(const std::vector<ocpp::messages::MeterValue>& meter_values,
                                                    int connector_id,
                                                    std::int64_t transaction_id, std::string_view action);

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  StatusHandler& status_;
};

}  // namespace ocpp_cs
