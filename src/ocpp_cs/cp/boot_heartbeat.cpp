/*
 * Both handlers fill the confirmation they are given, update the session's state and, if history
 * is enabled, record the exchange. A boot notification also decides acceptance and, outside a
 * local installation, sends the online signal to the backend. The order matters: the state is
 * written before the signal, which reads the firmware version from it, and the confirmation before
 * the record, which takes its fields.
 */
#include "ocpp_cs/cp/boot_heartbeat.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/cp/records.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;

asio::awaitable<void> BootHandler::on_boot_notification(messages::BootNotificationRequest request,
                                                        messages::BootNotificationConfirmation& confirmation) {
  // `request` is a by-value parameter kept in the coroutine frame, so these references stay valid
  // across the `co_await`s below; it must not be moved from before the attributes are built.
  const std::string& vendor = request.charge_point_vendor;
  const std::string& model = request.charge_point_model;
  const json::object others = fields_except(request, {"charge_point_vendor", "charge_point_model"});
  LOG_DEBUG(cp_log(), "%s", "BOOTNOTIFICATION - charge_point_vendor:" + vendor + " charge_point_model:" + model + " " +
                            text_form(TextValue(json::value(others))));

  state_.charge_point_vendor = vendor;
  state_.charge_point_model = model;
  // Only fields present in this request overwrite the state: a second boot without `iccid` leaves
  // the `iccid` of the first in place.
  for (auto [from, to] : {std::pair{&request.firmware_version, &state_.firmware_version},
                          std::pair{&request.iccid, &state_.iccid}, std::pair{&request.imsi, &state_.imsi},
                          std::pair{&request.meter_serial_number, &state_.meter_serial_number},
                          std::pair{&request.meter_type, &state_.meter_type}})
    if (*from) *to = *from;
  // The charge point serial wins; the charge box serial is taken only when it is absent, and with
  // neither the earlier value stays.
  if (request.charge_point_serial_number) state_.charge_point_serial_number = request.charge_point_serial_number;
  else if (request.charge_box_serial_number) state_.charge_point_serial_number = request.charge_box_serial_number;

  // A tolerant session has forgiven an empty vendor or model (and counted it).
  const bool accepted = (!vendor.empty() && !model.empty()) ||
                        services_.settings.OCPP_CS.VALIDATION == ocpp::Validation::tolerant;
  // With vendor "A" and an empty model this is Rejected, or Accepted under tolerant validation.
  confirmation.status =
      accepted ? messages::BootNotificationStatus::Accepted : messages::BootNotificationStatus::Rejected;
  confirmation.current_time = utc_ocpp_form(services_.now());
  confirmation.interval = services_.settings.OCPP_CS.HEARTBEAT_INTERVAL;

  if (services_.history->enabled()) {
    TextValue req = record_of(request);
    TextMap res{{"current_time", confirmation.current_time},
                {"interval", confirmation.interval},
                {"status", record_enum("RegistrationStatus", confirmation.status)}};
    co_await services_.history->record(state_.infra_id, "BootNotification", std::move(req), std::move(res));
  }

  if (!services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    // Vendor and model were left out of `others`, so they are added back here, after the remaining
    // fields.
    TextMap attributes;
    for (const auto& kv : others) attributes.emplace_back(std::string(kv.key()), TextValue(kv.value()));
    attributes.emplace_back("charge_point_vendor", vendor);
    attributes.emplace_back("charge_point_model", model);
    co_await signals_.try_send_online_signal(text_form(TextValue(std::move(attributes))));
  }
}

asio::awaitable<void> BootHandler::on_heartbeat(messages::HeartbeatRequest,
                                                messages::HeartbeatConfirmation& confirmation) {
  LOG_DEBUG(cp_log(), "REQUEST ()");
  confirmation.current_time = utc_ocpp_form(services_.now());
  state_.last_heartbeat = services_.now();
  // Built outside the co_await: GCC 12 mishandles brace-initialised temporaries inside one.
  if (services_.history->enabled()) {
    TextMap response{{"current_time", confirmation.current_time}};
    TextValue no_fields = TextMap();
    co_await services_.history->record(state_.infra_id, "Heartbeat", std::move(no_fields), std::move(response));
  }
}

}  // namespace ocpp_cs
