#pragma once
// Vendor data from the charge point, and its firmware, diagnostics, log and security reports.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "model/backend/requests.hpp"
#include "ocpp/messages.hpp"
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

  boost::asio::awaitable<void> on_data_transfer_to_cs(ocpp::messages::DataTransferRequest request,
                                                      ocpp::messages::DataTransferConfirmation& confirmation);
  boost::asio::awaitable<void> on_firmware_status_notification(
      ocpp::messages::FirmwareStatusNotificationRequest request,
      ocpp::messages::FirmwareStatusNotificationConfirmation& confirmation);
  boost::asio::awaitable<void> on_diagnostic_status_notification(
      ocpp::messages::DiagnosticsStatusNotificationRequest request,
      ocpp::messages::DiagnosticsStatusNotificationConfirmation& confirmation);
  boost::asio::awaitable<void> on_log_status_notification(
      ocpp::messages::LogStatusNotificationRequest request,
      ocpp::messages::LogStatusNotificationConfirmation& confirmation);
  boost::asio::awaitable<void> on_security_event_notification(
      ocpp::messages::SecurityEventNotificationRequest request,
      ocpp::messages::SecurityEventNotificationConfirmation& confirmation);
  boost::asio::awaitable<void> on_sign_certificate(ocpp::messages::SignCertificateRequest request,
                                                   ocpp::messages::SignCertificateConfirmation& confirmation);
  boost::asio::awaitable<void> on_signed_firmware_status_notification(
      ocpp::messages::SignedFirmwareStatusNotificationRequest request,
      ocpp::messages::SignedFirmwareStatusNotificationConfirmation& confirmation);
  // Forwards the meter keys of a "setMeterConfiguration" message to the backend.
  boost::asio::awaitable<void> process_meter_configuration(std::string data);

 private:
  const SessionServices& services_;
  const ChargePointState& state_;
  BackendSignals& signals_;
};

}  // namespace ocpp_cs
