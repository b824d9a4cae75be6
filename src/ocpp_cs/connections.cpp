#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/service_metrics.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "mqtt/proxy.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cp/double_connection.hpp"
#include "ocpp/errors.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/text_form.hpp"
#include "base/utf8.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

namespace {
const std::vector<std::string> kSubprotocols{"ocpp1.6"};

std::string session_tag(const ChargePoint& cp) { return cp.state().session_id.substr(0, 8); }

// A handshake's path and headers can be kilobytes long: the log keeps the start of each value
// and says how much was left out.
constexpr std::size_t kLoggedValueLimit = 256;

std::string capped(std::string_view value) {
  const auto kept = utf8::prefix(value, kLoggedValueLimit);
  if (kept.size() == value.size()) return std::string(value);
  return std::string(kept) + "...[" + std::to_string(value.size() - kept.size()) + " more bytes]";
}
}  // namespace

std::string ocpp_id_from_path(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool has_control_characters(std::string_view ocpp_id) {
  for (std::size_t i = 0; i < ocpp_id.size();) {
    const char32_t c = utf8::decode(ocpp_id, i);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  }
  return false;
}

bool is_acceptable_ocpp_id(std::string_view ocpp_id) {
  return utf8::is_valid(ocpp_id) && !has_control_characters(ocpp_id);
}

std::optional<net::PlainResponse> check_handshake(ServiceMetrics& metrics, const net::HandshakeRequest& req) {
  const std::string path = capped(req.target);
  std::string ip = "Unknown IP";
  try {
    if (auto v = req.header("X-Real-IP")) ip = capped(*v);
    else if (auto f = req.header("X-Forwarded-For")) ip = capped(*f);
    const std::string agent = capped(req.header("User-Agent").value_or("Unknown User-Agent"));
    LOG_INFO(main_log(), "New connection attempt: Path=%s, Client IP=%s, User-Agent=%s", path, ip, agent);
    std::string upgrade = req.header("Upgrade").value_or("");
    for (auto& c : upgrade) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (upgrade != "websocket") {
      TextMap shown;
      for (const char* name : {"host", "user-agent", "upgrade"})
        if (auto v = req.header(name)) shown.emplace_back(name, capped(*v));
      LOG_WARNING(main_log(), "Invalid WebSocket Upgrade Request: Path=%s, Client IP=%s, Headers=%s", path, ip,
                  TextValue(std::move(shown)));
      metrics.count_handshake(Handshake::not_websocket);
      return net::PlainResponse{426,
                                "Upgrade Required",
                                {{"Content-Type", "text/plain"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
                                "This server only accepts WebSocket connections."};
    }
    if (!req.header("Sec-WebSocket-Key")) {
      LOG_WARNING(main_log(), "Missing Sec-WebSocket-Key header in WebSocket handshake. Rejecting.");
      metrics.count_handshake(Handshake::missing_key);
      return net::PlainResponse{400, "Bad Request", {{"Content-Type", "text/plain"}},
                                "Missing required WebSocket header. Rejecting."};
    }
    // The id names the session in API answers, history records, MQTT topics and log lines: text
    // that one of them cannot carry as it is never gets past the handshake.
    if (const std::string ocpp_id = ocpp_id_from_path(req.target); !is_acceptable_ocpp_id(ocpp_id)) {
      LOG_WARNING(main_log(), "Charge point id %s is not valid UTF-8 or contains control characters. Rejecting.",
                  quote_text(capped(ocpp_id)));
      metrics.count_handshake(Handshake::invalid_id);
      return net::PlainResponse{400, "Bad Request", {{"Content-Type", "text/plain"}},
                                "Invalid charge point id. Rejecting."};
    }
  } catch (const std::exception& e) {
    LOG_ERROR(main_log(), "Error during WebSocket handshake: Path=%s, Client IP=%s, Error=%s", path, ip, e.what());
    metrics.count_handshake(Handshake::handshake_error);
    return net::PlainResponse{500, "Internal Server Error", {{"Content-Type", "text/plain"}},
                              "Unexpected error during WebSocket handshake."};
  }
  return std::nullopt;
}

asio::awaitable<void> close_connection(ocpp::Connection& connection, std::optional<std::string> ocpp_id) {
  const std::string name = ocpp_id.value_or("unknown OCPP_ID");
  if (connection.is_closed()) {
    LOG_INFO(main_log(), "Connection already closed for %s", name);
    co_return;
  }
  try {
    co_await connection.close(1000, "");
    LOG_INFO(main_log(), "Connection closed for %s", name);
  } catch (const ocpp::ConnectionClosedError&) {
    LOG_INFO(main_log(), "Connection abruptly closed for %s", name);
  }
}

namespace {

asio::awaitable<void> disconnect(std::shared_ptr<ChargePoint> cp) {
  const SessionServices& services = cp->services();
  if (!services.settings.OCPP_CS.LOCAL_INSTALLATION) {
    // A failed closing step must not keep the session registered: the charge point would be
    // reported connected and refused on its next connection until the reconnect threshold.
    try {
      co_await cp->run_closing_steps();
    } catch (const std::exception& e) {
      LOG_ERROR(main_log(), "Closing steps for %s failed: %s", cp->state().infra_id.value_or(""), e.what());
    }
  }
  auto guard = co_await services.registry_lock->lock();
  const std::string infra = cp->state().infra_id.value_or("");
  if (auto reg = services.registry->find(infra); reg && reg->state().session_id == cp->state().session_id) {
    services.registry->erase(infra);
    services.mqtt->forget_topic_refusal(infra);
    LOG_INFO(main_log(), "Removed Infrastructure %s (session=%s)", infra, session_tag(*cp));
    guard.release();
    if (services.fleet) co_await services.fleet->release(infra, cp->state().session_id);
  } else {
    LOG_INFO(main_log(), "Skipping removal of %s due to session mismatch or already replaced.", infra);
  }
}

}  // namespace

asio::awaitable<std::optional<ConnectionFailure>> run_session(std::shared_ptr<ChargePoint> cp) {
  const std::string infra = cp->state().infra_id.value_or("");
  LOG_INFO(main_log(), "%s", "Starting Infrastructure " + infra + "...");
  const ocpp::SessionEnd end = co_await cp->run();
  if (end.invalid_request) {
    LOG_ERROR(main_log(), "Infrastructure %s sent invalid request: %s [%s]", infra, cp->id,
              "Traceback: ocpp::ValidationError: " + end.reason);
    co_await close_connection(*cp->connection(), cp->id);
    // The session ends like any other closed connection, so the charge point can come back at
    // once and is no longer reported online.
    co_await disconnect(cp);
    co_return ConnectionFailure{"Connection closed due to invalid request!",
                      "Traceback: invalid request from " + cp->id + " (see above)"};
  }
  LOG_INFO(main_log(), "Connection closed: %s", end.reason);
  LOG_INFO(main_log(), "Removing Infrastructure %s [%s] from IS-list!", infra, cp->id);
  co_await disconnect(cp);
  co_return std::nullopt;
}

namespace {

// Admission, registration and configuration. The session itself runs from on_connect, so that
// none of the frames of these steps stays allocated for the life of the connection.
// Null when the charge point was refused (its connection closed).
asio::awaitable<std::shared_ptr<ChargePoint>> admit(std::string ocpp_id, std::shared_ptr<net::WsConnection> connection,
                                                    std::shared_ptr<const SessionServices> services) {
  auto& registry = *services->registry;
  // A reconnect storm is admitted a bounded number at a time, in arrival order, none dropped.
  auto& slots = *services->admissions;
  auto slot = slots.try_acquire();
  if (!slot) slot = co_await slots.acquire();
  auto cp = std::make_shared<ChargePoint>(ocpp_id, connection, std::move(services));
  if (!co_await cp->try_cp_connect()) {
    LOG_ERROR(main_log(), "Infra %s not authorized to connect. Closing...", ocpp_id);
    cp->services().metrics->count_handshake(Handshake::not_authorized);
    slot.release();
    co_await close_connection(*connection);
    co_return nullptr;
  }
  const std::string infra = cp->state().infra_id.value_or("");
  auto* fleet = cp->services().fleet.get();
  // Held by another node of the cluster: that node applies the rule to its own session.
  bool refused = false;
  if (fleet && !registry.contains(infra)) refused = co_await fleet->refused_by_holder(infra);
  if (refused) {
    cp->services().metrics->count_handshake(Handshake::already_connected);
    co_await close_connection(*connection);
    co_return nullptr;
  }
  {
    auto guard = co_await cp->services().registry_lock->lock();
    if (registry.contains(infra)) {
      if (co_await handle_double_connection(cp->services(), infra)) {
        cp->services().metrics->count_handshake(Handshake::already_connected);
        co_await close_connection(*connection);
        co_return nullptr;
      }
    }
    registry.set(infra, cp);
    cp->services().metrics->count_handshake(Handshake::accepted);
    LOG_INFO(main_log(), "%s is now connected to the CS (session=%s)", infra, session_tag(*cp));
  }
  slot.release();
  if (fleet) co_await fleet->claim(*cp);
  cp->set_ocpp_config_default_values();
  if (cp->state().is_lama.value_or(false)) cp->set_lama_config();
  co_return cp;
}

// What the opened connection's check found: the charge point's id, or a refusal (a failure to
// report, or just a connection to close).
struct Checked {
  std::string ocpp_id;
  std::optional<ConnectionFailure> failure;
};

// The subprotocol the charge point offered and the id in its path.
Checked check_connection(const net::WsConnection& connection, ServiceMetrics& metrics) {
  const auto& hs = connection.handshake();
  auto offered = hs.header("Sec-WebSocket-Protocol");
  if (!offered) {
    metrics.count_handshake(Handshake::no_subprotocol);
    return {{}, ConnectionFailure{"'sec-websocket-protocol'", "Traceback: no request header 'sec-websocket-protocol'"}};
  }
  if (connection.subprotocol().empty()) {
    LOG_WARNING(main_log(), "Protocols Mismatched | Expected Subprotocols: %s, but client supports %s | Closing connection",
                TextValue(TextList{TextValue("ocpp1.6")}), *offered);
    metrics.count_handshake(Handshake::subprotocol_mismatch);
    return {};
  }
  LOG_INFO(main_log(), "Protocols Matched: %s", connection.subprotocol());
  std::string ocpp_id = ocpp_id_from_path(connection.request_path());
  LOG_DEBUG(main_log(), "Path %s", connection.request_path());
  if (ocpp_id.empty()) {
    LOG_ERROR(main_log(), "Client didn't present a valid charge point id. Closing Connection");
    metrics.count_handshake(Handshake::missing_id);
    return {};
  }
  LOG_INFO(main_log(), "%s", ocpp_id + " is trying to connect to CS...");
  return {std::move(ocpp_id), std::nullopt};
}

}  // namespace

// The whole life of a connection, step by step. Each step runs in a frame of its own that is gone
// before the next, so that only the session's frames stay allocated while it runs.
asio::awaitable<void> on_connect(std::shared_ptr<const SessionServices> services,
                                 std::shared_ptr<net::WsConnection> connection) {
  std::optional<ConnectionFailure> failure;
  try {
    // Check: the subprotocol and the charge point's id.
    Checked checked = check_connection(*connection, *services->metrics);
    failure = std::move(checked.failure);
    if (checked.ocpp_id.empty()) {
      if (!failure) co_await close_connection(*connection);
    } else {
      // Admit (backend, cluster, double connection) and register.
      auto cp = co_await admit(std::move(checked.ocpp_id), connection, std::move(services));
      connection->forget_handshake();
      // Run, then the closing steps and the removal from the registry.
      if (cp) failure = co_await run_session(std::move(cp));
    }
  } catch (const std::exception& e) {
    failure = ConnectionFailure{e.what(), log::current_exception_trace()};
  }
  if (failure) LOG_ERROR(main_log(), "Unexpected error in on_connect: %s\n%s", failure->what, failure->trace);
}

}  // namespace ocpp_cs
