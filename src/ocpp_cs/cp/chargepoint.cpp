#include "ocpp_cs/cp/chargepoint.hpp"

#include <utility>

namespace ocpp_cs {

ChargePoint::ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection,
                         std::shared_ptr<const SessionServices> services)
    : services_(std::move(services)),
      session_(std::move(ocpp_id), std::move(connection), services_->settings.OCPP_CS.RESPONSE_TIMEOUT) {
  state_.last_heartbeat = services_->now();
  state_.evse_lama_fallback = services_->settings.LAMA.PROFILE_FALLBACK;
  state_.session_id = new_session_id();
  register_handlers();
}

namespace {

// A request's way to the handler of its concern: the session gives the table the charge point
// that owns it.
template <class Handler>
struct Route {
  Handler ChargePoint::*handler;
  boost::asio::awaitable<boost::json::object> (Handler::*method)(boost::json::object);

  boost::asio::awaitable<boost::json::object> operator()(void* owner, boost::json::object request) const {
    return ((static_cast<ChargePoint*>(owner)->*handler).*method)(std::move(request));
  }
};

}  // namespace

// One table for every charge point: a session holds a pointer to it, not handlers of its own.
void ChargePoint::register_handlers() {
  static const auto table = [] {
    auto t = std::make_shared<ocpp::HandlerTable>();
    t->on("BootNotification", Route<BootHandler>{&ChargePoint::boot_, &BootHandler::on_boot_notification});
    t->on("Heartbeat", Route<BootHandler>{&ChargePoint::boot_, &BootHandler::on_heartbeat});
    using Data = DataTransferHandler;
    t->on("DataTransfer", Route<Data>{&ChargePoint::data_transfer_, &Data::on_data_transfer_to_cs});
    t->on("FirmwareStatusNotification",
          Route<Data>{&ChargePoint::data_transfer_, &Data::on_firmware_status_notification});
    t->on("DiagnosticsStatusNotification",
          Route<Data>{&ChargePoint::data_transfer_, &Data::on_diagnostic_status_notification});
    t->on("LogStatusNotification", Route<Data>{&ChargePoint::data_transfer_, &Data::on_log_status_notification});
    t->on("SecurityEventNotification",
          Route<Data>{&ChargePoint::data_transfer_, &Data::on_security_event_notification});
    t->on("SignCertificate", Route<Data>{&ChargePoint::data_transfer_, &Data::on_sign_certificate});
    t->on("SignedFirmwareStatusNotification",
          Route<Data>{&ChargePoint::data_transfer_, &Data::on_signed_firmware_status_notification});
    using Tx = TransactionHandler;
    t->on("Authorize", Route<Tx>{&ChargePoint::transactions_, &Tx::on_authorize});
    t->on("StartTransaction", Route<Tx>{&ChargePoint::transactions_, &Tx::on_start_transaction});
    t->on("StopTransaction", Route<Tx>{&ChargePoint::transactions_, &Tx::on_stop_transaction});
    t->on("MeterValues", Route<MeterValueHandler>{&ChargePoint::meter_values_, &MeterValueHandler::on_meter_values});
    t->on("StatusNotification", Route<StatusHandler>{&ChargePoint::status_, &StatusHandler::on_status_notification});
    return t;
  }();
  session_.use_handlers(table, this);
}

}  // namespace ocpp_cs
