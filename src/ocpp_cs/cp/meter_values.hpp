#pragma once
// Meter values of a charge point: phase currents, energy register readings, the meter record of
// the running transaction with its store writes, and the forwarding of the meter state.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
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

  boost::asio::awaitable<void> on_meter_values(ocpp::messages::MeterValuesRequest request,
                                               ocpp::messages::MeterValuesConfirmation& confirmation);
  // A store write or history record that readings ask for, made by the caller once the
  // readings are taken in.
  using Write = std::function<boost::asio::awaitable<void>()>;
  struct Readings {
    std::vector<Write> writes;  // in the order the readings asked for them
    std::exception_ptr error;   // what ended the taking in early: the writes asked for before it stand
  };
  // Takes in the meter values of a MeterValues request or of a StopTransaction's transaction
  // data: the session's meters, phase readings and charging times change at once, and the writes
  // they ask for are handed back for the caller to make in order. Taking them in awaits nothing,
  // so a request whose readings ask for no write costs no coroutine of its own. A value that is
  // not a number or a timestamp it cannot read ends it with a ValueError in `error`.
  // `action` names the calling request ("meter_values" or "stop_transaction") for the debug log.
  Readings take_readings(const std::vector<ocpp::messages::MeterValue>& meter_values, int connector_id,
                         std::int64_t transaction_id, std::string_view action);

 private:
  void take_readings(const std::vector<ocpp::messages::MeterValue>& meter_values, int connector_id,
                     std::int64_t transaction_id, std::string_view action, std::vector<Write>& writes);
  const SessionServices& services_;
  ChargePointState& state_;
  StatusHandler& status_;
};

}  // namespace ocpp_cs
