#include "ocpp_cs/cp/boot_heartbeat.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/cp/fields.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<json::object> BootHandler::on_boot_notification(json::object request) {
  const std::string vendor = optional_text(request, "charge_point_vendor").value_or("");
  const std::string model = optional_text(request, "charge_point_model").value_or("");
  json::object others;
  for (const auto& kv : request)
    if (kv.key() != "charge_point_vendor" && kv.key() != "charge_point_model") others.emplace(kv.key(), kv.value());
  LOG_DEBUG(cp_log(), "%s", "BOOTNOTIFICATION - charge_point_vendor:" + vendor + " charge_point_model:" + model + " " +
                            text_form(TextValue(json::value(others))));

  state_.charge_point_vendor = vendor;
  state_.charge_point_model = model;
  using Field = std::pair<const char*, std::optional<std::string>*>;
  for (auto [key, field] : {Field{"firmware_version", &state_.firmware_version}, Field{"iccid", &state_.iccid},
                            Field{"imsi", &state_.imsi}, Field{"meter_serial_number", &state_.meter_serial_number},
                            Field{"meter_type", &state_.meter_type}})
    if (auto v = optional_text(request, key)) *field = std::move(v);
  if (auto v = optional_text(request, "charge_point_serial_number")) state_.charge_point_serial_number = std::move(v);
  else if (auto b = optional_text(request, "charge_box_serial_number")) state_.charge_point_serial_number = std::move(b);

  const bool accepted = !vendor.empty() && !model.empty();
  const std::string current_time = utc_ocpp_form(services_.now());
  json::object confirmation{{"current_time", current_time},
                            {"interval", services_.settings.OCPP_CS.HEARTBEAT_INTERVAL},
                            {"status", accepted ? "Accepted" : "Rejected"}};

  TextMap req{{"charge_point_vendor", vendor}, {"charge_point_model", model}};
  for (const auto& kv : others) req.emplace_back(std::string(kv.key()), TextValue(kv.value()));
  TextMap res{{"current_time", current_time},
           {"interval", services_.settings.OCPP_CS.HEARTBEAT_INTERVAL},
           {"status", accepted ? TextEnum{"RegistrationStatus", "accepted", std::string("Accepted")}
                               : TextEnum{"RegistrationStatus", "rejected", std::string("Rejected")}}};
  if (services_.history->enabled()) {
    co_await services_.history->record(state_.infra_id, "BootNotification", std::move(req), std::move(res));
  }

  if (!services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    TextMap attributes;
    for (const auto& kv : others) attributes.emplace_back(std::string(kv.key()), TextValue(kv.value()));
    attributes.emplace_back("charge_point_vendor", vendor);
    attributes.emplace_back("charge_point_model", model);
    co_await signals_.try_send_online_signal(text_form(TextValue(std::move(attributes))));
  }
  co_return confirmation;
}

asio::awaitable<json::object> BootHandler::on_heartbeat(json::object) {
  LOG_DEBUG(cp_log(), "REQUEST ()");
  const std::string current_time = utc_ocpp_form(services_.now());
  state_.last_heartbeat = services_.now();
  // Built outside the co_await: GCC 12 mishandles brace-initialised temporaries inside one.
  if (services_.history->enabled()) {
    TextMap response{{"current_time", current_time}};
    TextValue no_fields = TextMap();
    co_await services_.history->record(state_.infra_id, "Heartbeat", std::move(no_fields), std::move(response));
  }
  co_return json::object{{"current_time", current_time}};
}

}  // namespace ocpp_cs
