#include "ocpp_cs/cp/chargepoint.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string_view>
#include <utility>

#include "ocpp_cs/cp/timestamp.hpp"
#include "base/logging.hpp"
#include "base/task.hpp"
#include "ocpp_cs/loggers.hpp"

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

ChargePoint::ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection,
                         std::shared_ptr<const SessionServices> services)
    : ocpp::ChargePointSession(std::move(ocpp_id), std::move(connection), services->settings.OCPP_CS.RESPONSE_TIMEOUT),
      last_heartbeat(services->now()),
      evse_lama_fallback(services->settings.LAMA.PROFILE_FALLBACK),
      session_id(new_session_id()),
      services_(std::move(services)) {
  register_handlers();
}

std::string ChargePoint::ocpp_now() const { return utc_ocpp_form(services_->now()); }

DateTime ChargePoint::read_timestamp(std::string_view text) const { return convert_timestamp(text, services_->now); }

namespace {

using RequestHandler = boost::asio::awaitable<boost::json::object> (ChargePoint::*)(boost::json::object);

// The charge point's requests and their handlers.
constexpr std::pair<std::string_view, RequestHandler> kHandlers[] = {
    {"BootNotification", &ChargePoint::on_boot_notification},
    {"Heartbeat", &ChargePoint::on_heartbeat},
    {"DataTransfer", &ChargePoint::on_data_transfer_to_cs},
    {"FirmwareStatusNotification", &ChargePoint::on_firmware_status_notification},
    {"DiagnosticsStatusNotification", &ChargePoint::on_diagnostic_status_notification},
    {"LogStatusNotification", &ChargePoint::on_log_status_notification},
    {"SecurityEventNotification", &ChargePoint::on_security_event_notification},
    {"SignCertificate", &ChargePoint::on_sign_certificate},
    {"SignedFirmwareStatusNotification", &ChargePoint::on_signed_firmware_status_notification},
    {"Authorize", &ChargePoint::on_authorize},
    {"StartTransaction", &ChargePoint::on_start_transaction},
    {"StopTransaction", &ChargePoint::on_stop_transaction},
    {"MeterValues", &ChargePoint::on_meter_values},
    {"StatusNotification", &ChargePoint::on_status_notification},
};

struct CallHandler {
  RequestHandler handler;
  boost::asio::awaitable<boost::json::object> operator()(ocpp::ChargePointSession& s, boost::json::object r) const {
    return (static_cast<ChargePoint&>(s).*handler)(std::move(r));
  }
};

std::shared_ptr<const ocpp::HandlerTable> make_handler_table() {
  auto t = std::make_shared<ocpp::HandlerTable>();
  for (const auto& [action, handler] : kHandlers) t->on(action, CallHandler{handler});
  return t;
}

}  // namespace

// One table for every charge point: a session holds a pointer to it, not handlers of its own.
void ChargePoint::register_handlers() {
  static const auto table = make_handler_table();
  use_handlers(table);
}

void ChargePoint::set_service_provider(std::optional<int> connector_id, ServiceProvider sp) {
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

namespace {
// Drops the connector's remote start and external data when the mark is still the one set.
boost::asio::awaitable<void> expire_remote_start(std::weak_ptr<ChargePoint> session, int connector_id,
                                                 std::uint64_t serial, std::chrono::steady_clock::duration after) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto cp = session.lock();
  if (!cp) co_return;
  if (const auto* mark = cp->is_remote.find(connector_id); mark && mark->serial == serial) {
    LOG_INFO(cp_log(), "Remote start on connector %d of %s expired unused", connector_id, cp->infra_id.value_or(""));
    cp->reset_external_data(connector_id);
  }
}
}  // namespace

void ChargePoint::mark_remote_start(int connector_id, std::string id_tag) {
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(services_->settings.OCPP_CS.REMOTE_START_TIMEOUT));
  const std::uint64_t serial = ++remote_start_serial_;
  is_remote.set(connector_id, RemoteStart{std::move(id_tag), std::chrono::steady_clock::now() + timeout, serial});
  if (services_->executor)
    spawn_detached(services_->executor, expire_remote_start(weak_from_this(), connector_id, serial, timeout),
                   "expire_remote_start");
}

bool ChargePoint::is_simulator() const {
  const auto& marker = services_->settings.OCPP_CS.SIMULATOR_ID_MARKER;
  return !marker.empty() && id.find(marker) != std::string::npos;
}

}  // namespace ocpp_cs
