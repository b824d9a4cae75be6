#pragma once
// Vendor data from the charge point, and its firmware, diagnostics, log and security reports.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

#include "model/backend/requests.hpp"
#include "ocpp_cs/cp/backend_signals.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

// The meter keys of a "setMeterConfiguration" data text, in the order listed; throws
// ValueError for data that is not such a configuration.
model::backend::requests::CpSetMeterPubKey read_meter_configuration(std::string_view data);

class DataTransferHandler {
 public:
  DataTransferHandler(const SessionServices& services, const ChargePointState& state, BackendSignals& signals)
      : services_(services), state_(state), signals_(signals) {}

  boost::asio::awaitable<boost::json::object> on_data_transfer_to_cs(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_firmware_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_diagnostic_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_log_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_security_event_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_sign_certificate(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_signed_firmware_status_notification(boost::json::object request);
  // Forwards the meter keys of a "setMeterConfiguration" message to the backend.
  boost::asio::awaitable<void> process_meter_configuration(std::string data);

 private:
  const SessionServices& services_;
  const ChargePointState& state_;
  BackendSignals& signals_;
};

}  // namespace ocpp_cs
