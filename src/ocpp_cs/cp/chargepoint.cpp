/*
 * Builds a connected charge point's session and routes incoming requests to its handlers. The
 * constructor sets the starting state, then gives the session a handler table, shared by all
 * charge points, together with `this` as owner. A table entry called with that owner picks the
 * handler member and the method to run on it.
 */
#include "ocpp_cs/cp/chargepoint.hpp"

#include <utility>

#include "ocpp_cs/service_metrics.hpp"

namespace ocpp_cs {

// `services_` is declared before `session_` and so initialised first; the later initialisers must
// read the member, as the parameter has been moved from. Without metrics the session gets a null
// pointer.
ChargePoint::ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection,
                         std::shared_ptr<const SessionServices> services)
    : services_(std::move(services)),
      session_(std::move(ocpp_id), std::move(connection), services_->settings.OCPP_CS.RESPONSE_TIMEOUT,
               services_->metrics ? &services_->metrics->messages() : nullptr) {
  state_.last_heartbeat = services_->now();
  state_.evse_lama_fallback = services_->settings.LAMA.PROFILE_FALLBACK;
  state_.session_id = new_session_id();
  register_handlers();
  session_.set_validation(services_->settings.OCPP_CS.VALIDATION, &deviations_);
}

namespace {

// A request's way to the handler of its concern: the session gives the table the charge point
// that owns it.
template <class Handler, class Request, class Confirmation>
struct Route {
  Handler ChargePoint::*handler;
  boost::asio::awaitable<void> (Handler::*method)(Request, Confirmation&);

  // The cast is valid only because `use_handlers` is given a `ChargePoint` as owner. The handler's
  // awaitable is returned, not awaited here, so `confirmation` must live until it has finished.
  boost::asio::awaitable<void> operator()(void* owner, Request request, Confirmation& confirmation) const {
    return ((static_cast<ChargePoint*>(owner)->*handler).*method)(std::move(request), confirmation);
  }
};

// `Request` and `Confirmation` are deduced from the method's signature: passing
// `&BootHandler::on_heartbeat` registers it for `HeartbeatRequest`.
template <class Handler, class Request, class Confirmation>
void route(ocpp::HandlerTable& table, Handler ChargePoint::*handler,
           boost::asio::awaitable<void> (Handler::*method)(Request, Confirmation&)) {
  table.on<Request>(Route<Handler, Request, Confirmation>{handler, method});
}

}  // namespace

// One table for every charge point: a session holds a pointer to it, not handlers of its own.
void ChargePoint::register_handlers() {
  // Built once, by the first charge point constructed; the entries hold only member pointers, so
  // they fit every later one.
  static const auto table = [] {
    auto t = std::make_shared<ocpp::HandlerTable>();
    route(*t, &ChargePoint::boot_, &BootHandler::on_boot_notification);
    route(*t, &ChargePoint::boot_, &BootHandler::on_heartbeat);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_data_transfer_to_cs);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_firmware_status_notification);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_diagnostic_status_notification);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_log_status_notification);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_security_event_notification);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_sign_certificate);
    route(*t, &ChargePoint::data_transfer_, &DataTransferHandler::on_signed_firmware_status_notification);
    route(*t, &ChargePoint::transactions_, &TransactionHandler::on_authorize);
    route(*t, &ChargePoint::transactions_, &TransactionHandler::on_start_transaction);
    route(*t, &ChargePoint::transactions_, &TransactionHandler::on_stop_transaction);
    route(*t, &ChargePoint::meter_values_, &MeterValueHandler::on_meter_values);
    route(*t, &ChargePoint::status_, &StatusHandler::on_status_notification);
    return t;
  }();
  session_.use_handlers(table, this);
}

}  // namespace ocpp_cs
