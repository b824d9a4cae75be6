#pragma once
// The service's counters, gauges and histograms, served by GET /metrics in the Prometheus text
// format. Each service owns one registry with its families; the layers below count into what the
// service hands them (counters, families, the table of message metrics) and never see a family's
// name. No label ever carries a charge point id or other outside text: each label has a fixed set
// of values.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "ocpp/message_metrics.hpp"

namespace net {
struct WsServerCounters;
}
namespace mqtt {
struct MqttCounters;
}
namespace ocpp_cs::database {
struct StoreMetrics;
}

namespace ocpp_cs {

// How a WebSocket connection attempt ended: admitted, or the reason it was turned away.
enum class Handshake : std::size_t {
  accepted,
  too_many_connections,  // over the connection cap: 503 before the upgrade
  upgrade_failed,        // the opening request or the upgrade did not complete
  not_websocket,         // 426: no "Upgrade: websocket"
  missing_key,           // 400: no Sec-WebSocket-Key
  invalid_id,            // 400: the id is not UTF-8 text without control characters
  handshake_error,       // 500: the check itself failed
  no_subprotocol,        // no Sec-WebSocket-Protocol offered
  subprotocol_mismatch,  // none of the offered subprotocols is ocpp1.6
  missing_id,            // the path ends without an id
  not_authorized,        // the admission refused the charge point
  already_connected,     // a live session of the same charge point holds on
  tls_failed,            // the TLS handshake failed (no or an untrusted client certificate among others)
  unauthenticated,       // 401: no, or wrong, Basic credentials
  forbidden,             // 403: a client certificate of another charge point, or a bypassed proxy
  login_busy,            // 503: too many password checks in progress, from the address or in all
  count_
};
inline constexpr std::array<std::string_view, static_cast<std::size_t>(Handshake::count_)> kHandshakeOutcomes{
    "accepted",           "too_many_connections", "upgrade_failed", "not_websocket",
    "missing_key",        "invalid_id",           "handshake_error", "no_subprotocol",
    "subprotocol_mismatch", "missing_id",         "not_authorized", "already_connected",
    "tls_failed",         "unauthenticated",      "forbidden",      "login_busy"};

// One service's registry and families; the service hands the layers below their part of it.
class ServiceMetrics {
 public:
  ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Every family of the registry in the text exposition format (version 0.0.4).
  std::string exposition_text() const;

  // ---- charge point connections
  prometheus::Gauge& charge_points_connected() { return charge_points_connected_; }
  void count_handshake(Handshake outcome) { handshakes_[static_cast<std::size_t>(outcome)]->Increment(); }
  // The outcomes the WebSocket server itself ends a connection attempt with.
  net::WsServerCounters websocket_counters();

  // ---- OCPP messages, the table the sessions count into
  ocpp::MessageMetrics& messages() { return messages_; }

  // ---- backend requests
  prometheus::Family<prometheus::Counter>& backend_requests() { return backend_requests_; }
  prometheus::Family<prometheus::Histogram>& backend_request_durations() { return backend_request_durations_; }

  // ---- MQTT, for each broker client of the service
  mqtt::MqttCounters mqtt_counters();

  // ---- transaction store (and the other stores' waits for a connection)
  database::StoreMetrics store_metrics();

  // ---- cluster (registered on first use: a single node shows none)
  // direction "sent": outcome "answered" or "unanswered"; "received": "run", "duplicate", "late",
  // "unsigned" (not sealed with the cluster key), "misaddressed" (sealed for another node), "busy"
  // (refused: the table of requests in progress is full).
  prometheus::Family<prometheus::Counter>& cluster_requests();
  prometheus::Family<prometheus::Histogram>& cluster_request_durations();

  // Complete transactions the backend has not accepted yet, as the last redispatch run counted
  // them (registered on first use).
  prometheus::Gauge& undispatched_transactions();

  // Deviations from the schemas a tolerant session forgave, by action and kind (registered on
  // first use).
  prometheus::Family<prometheus::Counter>& tolerated_deviations();

  // ---- event loop
  prometheus::Gauge& event_loop_lag() { return event_loop_lag_; }

 private:
  prometheus::Registry registry_;
  prometheus::Gauge& charge_points_connected_;
  prometheus::Family<prometheus::Counter>& websocket_handshakes_;
  std::array<prometheus::Counter*, kHandshakeOutcomes.size()> handshakes_{};
  prometheus::Family<prometheus::Counter>& ocpp_messages_;
  prometheus::Family<prometheus::Histogram>& ocpp_call_durations_;
  prometheus::Family<prometheus::Counter>& ocpp_call_timeouts_;
  ocpp::MessageMetrics messages_;
  prometheus::Family<prometheus::Counter>& backend_requests_;
  prometheus::Family<prometheus::Histogram>& backend_request_durations_;
  prometheus::Counter& mqtt_publications_;
  prometheus::Counter& mqtt_publication_failures_;
  prometheus::Counter& mqtt_reconnections_;
  prometheus::Family<prometheus::Counter>& store_operations_;
  prometheus::Family<prometheus::Histogram>& store_operation_durations_;
  prometheus::Histogram& store_pool_wait_;
  prometheus::Gauge& event_loop_lag_;
  // The metric in `slot`, made by `make` on its first use.
  template <class T, class Make>
  T& made_once(T*& slot, Make make);
  // The families made on first use; the lock covers their making only.
  std::mutex late_families_lock_;
  prometheus::Family<prometheus::Counter>* cluster_requests_ = nullptr;
  prometheus::Family<prometheus::Histogram>* cluster_request_durations_ = nullptr;
  prometheus::Gauge* undispatched_transactions_ = nullptr;
  prometheus::Family<prometheus::Counter>* tolerated_deviations_ = nullptr;
};

}  // namespace ocpp_cs
