#pragma once
// The service's counters, gauges and histograms, served by GET /metrics in the Prometheus text
// format. One registry per process; every family is created once, on first use, and the layers
// keep the metrics they touch often in tables of their own (Family::Add takes a lock and a map
// lookup). No label ever carries a charge point id or other outside text: each label has a fixed
// set of values.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ocpp_cs::metrics {

prometheus::Registry& registry();

// Every family of the registry in the text exposition format (version 0.0.4).
std::string exposition_text();

// Bucket bounds (seconds) of the duration histograms: 1 ms to 30 s.
const prometheus::Histogram::BucketBoundaries& duration_buckets();

// Seconds since it was made, for the duration histograms.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A metric of a family made on its first use, then reached without the family's lock. A series
// that never counted stays out of the answer. Two threads making it at once get the same metric
// from the family.
template <class T>
class LazyMetric {
 public:
  template <class Make>
  T& get(Make make) {
    T* p = made_.load(std::memory_order_acquire);
    if (!p) {
      p = &make();
      made_.store(p, std::memory_order_release);
    }
    return *p;
  }

 private:
  std::atomic<T*> made_{nullptr};
};

// ---- charge point connections ---------------------------------------------------------------------

prometheus::Gauge& charge_points_connected();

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

void count_handshake(Handshake outcome);

// ---- OCPP messages (the tables live with the message layer) ---------------------------------------

prometheus::Family<prometheus::Counter>& ocpp_messages();
prometheus::Family<prometheus::Histogram>& ocpp_call_durations();
prometheus::Family<prometheus::Counter>& ocpp_call_timeouts();

// ---- backend requests -------------------------------------------------------------------------------

prometheus::Family<prometheus::Counter>& backend_requests();
prometheus::Family<prometheus::Histogram>& backend_request_durations();

// ---- MQTT -------------------------------------------------------------------------------------------

prometheus::Counter& mqtt_publications();
prometheus::Counter& mqtt_publication_failures();
prometheus::Counter& mqtt_reconnections();

// ---- transaction store --------------------------------------------------------------------------------

prometheus::Family<prometheus::Counter>& store_operations();
prometheus::Family<prometheus::Histogram>& store_operation_durations();
prometheus::Histogram& store_pool_wait();

// ---- cluster (registered on first use: a single node shows none) ----------------------------------------

// direction "sent": outcome "answered" or "unanswered"; "received": "run", "duplicate", "late",
// "unsigned" (not sealed with the cluster key), "misaddressed" (sealed for another node), "busy"
// (refused: the table of requests in progress is full).
prometheus::Family<prometheus::Counter>& cluster_requests();
prometheus::Family<prometheus::Histogram>& cluster_request_durations();

// Complete transactions the backend has not accepted yet, as the last redispatch run counted them.
prometheus::Gauge& undispatched_transactions();

// ---- event loop -----------------------------------------------------------------------------------------

prometheus::Gauge& event_loop_lag();

}  // namespace ocpp_cs::metrics
