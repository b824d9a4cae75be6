#include "ocpp_cs/cp/chargepoint.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ocpp_cs/settings.hpp"
#include "ocpp_cs/utils/clock.hpp"

namespace ocpp_cs {

namespace {
std::string new_session_id() {
  thread_local boost::uuids::random_generator gen;
  const auto u = gen();
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : u) {
    s += hex[b >> 4];
    s += hex[b & 0xF];
  }
  return s;
}
}  // namespace

std::string ocpp_now() { return clock::now().ocpp_form(); }

ChargePoint::ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection, double response_timeout)
    : ocpp::ChargePointSession(std::move(ocpp_id), std::move(connection), response_timeout),
      last_heartbeat(clock::now()),
      evse_lama_fallback(SETTINGS.LAMA.PROFILE_FALLBACK),
      session_id(new_session_id()) {
  register_handlers();
}

void ChargePoint::register_handlers() {
  on("BootNotification", [this](boost::json::object r) { return on_boot_notification(std::move(r)); });
  on("Heartbeat", [this](boost::json::object r) { return on_heartbeat(std::move(r)); });
  on("DataTransfer", [this](boost::json::object r) { return on_data_transfer_to_cs(std::move(r)); });
  on("FirmwareStatusNotification", [this](boost::json::object r) { return on_firmware_status_notification(std::move(r)); });
  on("DiagnosticsStatusNotification", [this](boost::json::object r) { return on_diagnostic_status_notification(std::move(r)); });
  on("LogStatusNotification", [this](boost::json::object r) { return on_log_status_notification(std::move(r)); });
  on("SecurityEventNotification", [this](boost::json::object r) { return on_security_event_notification(std::move(r)); });
  on("SignCertificate", [this](boost::json::object r) { return on_sign_certificate(std::move(r)); });
  on("SignedFirmwareStatusNotification", [this](boost::json::object r) { return on_signed_firmware_status_notification(std::move(r)); });
  on("Authorize", [this](boost::json::object r) { return on_authorize(std::move(r)); });
  on("StartTransaction", [this](boost::json::object r) { return on_start_transaction(std::move(r)); });
  on("StopTransaction", [this](boost::json::object r) { return on_stop_transaction(std::move(r)); });
  on("MeterValues", [this](boost::json::object r) { return on_meter_values(std::move(r)); });
  on("StatusNotification", [this](boost::json::object r) { return on_status_notification(std::move(r)); });
}

void ChargePoint::set_sp(std::optional<int> connector_id, ServiceProvider sp) {
  service_provider.set(connector_id.value_or(0), sp);
}

ServiceProvider ChargePoint::get_sp(std::optional<int> connector_id) const {
  if (connector_id)
    if (const auto* sp = service_provider.find(*connector_id)) return *sp;
  if (const auto* sp = service_provider.find(0)) return *sp;
  return ServiceProvider::internal;
}

void ChargePoint::reset_external_data(std::optional<int> connector_id) {
  if (!connector_id) {
    service_provider.set(0, ServiceProvider::internal);
    return;
  }
  const int c = *connector_id;
  service_provider.erase(c);
  external_refs.erase(c);
  external_infos.erase(c);
  emp_id.erase(c);
  is_remote.erase(c);
}

bool ChargePoint::is_simulator() const {
  const auto& marker = SETTINGS.OCPP_CS.SIMULATOR_ID_MARKER;
  return !marker.empty() && id.find(marker) != std::string::npos;
}

}  // namespace ocpp_cs
