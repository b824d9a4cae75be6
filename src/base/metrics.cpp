#include "base/metrics.hpp"

#include <prometheus/text_serializer.h>

namespace ocpp_cs::metrics {

namespace {

prometheus::Family<prometheus::Counter>& counters(const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry());
}
prometheus::Family<prometheus::Gauge>& gauges(const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry());
}
prometheus::Family<prometheus::Histogram>& histograms(const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry());
}

using HandshakeTable = std::array<prometheus::Counter*, kHandshakeOutcomes.size()>;

// Every outcome is shown from the start, a zero included: a refusal kind that never happened is
// visible as such.
const HandshakeTable& handshake_table() {
  static const HandshakeTable table = [] {
    auto& family = counters("ocpp_cs_websocket_handshakes_total",
                            "WebSocket connection attempts of charge points by how they ended");
    HandshakeTable t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = &family.Add({{"outcome", std::string(kHandshakeOutcomes[i])}});
    return t;
  }();
  return table;
}

}  // namespace

prometheus::Registry& registry() {
  static prometheus::Registry r;  // lives as long as the process: metrics are counted up to the end
  return r;
}

std::string exposition_text() {
  // The metrics without labels exist from the first answer on, at zero until something counts.
  charge_points_connected();
  handshake_table();
  ocpp_messages();
  ocpp_call_durations();
  ocpp_call_timeouts();
  backend_requests();
  backend_request_durations();
  mqtt_publications();
  mqtt_publication_failures();
  mqtt_reconnections();
  store_operations();
  store_operation_durations();
  store_pool_wait();
  event_loop_lag();
  return prometheus::TextSerializer().Serialize(registry().Collect());
}

const prometheus::Histogram::BucketBoundaries& duration_buckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                         0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

prometheus::Gauge& charge_points_connected() {
  static auto& g = gauges("ocpp_cs_charge_points_connected", "Charge points with an admitted session").Add({});
  return g;
}

void count_handshake(Handshake outcome) { handshake_table()[static_cast<std::size_t>(outcome)]->Increment(); }

prometheus::Family<prometheus::Counter>& ocpp_messages() {
  static auto& f = counters("ocpp_cs_ocpp_messages_total",
                            "OCPP-J messages by direction, action and message type (result)");
  return f;
}

prometheus::Family<prometheus::Histogram>& ocpp_call_durations() {
  static auto& f = histograms("ocpp_cs_ocpp_call_duration_seconds",
                              "Time from sending a CALL to a charge point to its answer");
  return f;
}

prometheus::Family<prometheus::Counter>& ocpp_call_timeouts() {
  static auto& f = counters("ocpp_cs_ocpp_call_timeouts_total", "CALLs to charge points left unanswered in time");
  return f;
}

prometheus::Family<prometheus::Counter>& backend_requests() {
  static auto& f = counters("ocpp_cs_backend_requests_total", "Requests to the backend service by path and status");
  return f;
}

prometheus::Family<prometheus::Histogram>& backend_request_durations() {
  static auto& f = histograms("ocpp_cs_backend_request_duration_seconds",
                              "Time of a request to the backend service, its repetitions included");
  return f;
}

prometheus::Counter& mqtt_publications() {
  static auto& c = counters("ocpp_cs_mqtt_publications_total", "MQTT messages handed to the broker").Add({});
  return c;
}

prometheus::Counter& mqtt_publication_failures() {
  static auto& c = counters("ocpp_cs_mqtt_publication_failures_total", "MQTT messages the client refused").Add({});
  return c;
}

prometheus::Family<prometheus::Counter>& cluster_requests() {
  static auto& f = counters("ocpp_cs_cluster_requests_total",
                            "Requests between the nodes of a cluster by direction, kind and outcome");
  return f;
}

prometheus::Family<prometheus::Histogram>& cluster_request_durations() {
  static auto& f = histograms("ocpp_cs_cluster_request_duration_seconds",
                              "Time from sending a request to another node to its answer");
  return f;
}

prometheus::Counter& mqtt_reconnections() {
  static auto& c = counters("ocpp_cs_mqtt_reconnections_total", "Connections to the MQTT broker made again").Add({});
  return c;
}

prometheus::Family<prometheus::Counter>& store_operations() {
  static auto& f = counters("ocpp_cs_store_operations_total", "Transaction store operations by kind and result");
  return f;
}

prometheus::Family<prometheus::Histogram>& store_operation_durations() {
  static auto& f = histograms("ocpp_cs_store_operation_duration_seconds",
                              "Time of a transaction store operation, its wait for a connection included");
  return f;
}

prometheus::Histogram& store_pool_wait() {
  static auto& h = histograms("ocpp_cs_store_pool_wait_seconds",
                              "Wait of a store operation for a worker thread and a pooled connection")
                       .Add({}, duration_buckets());
  return h;
}

prometheus::Gauge& undispatched_transactions() {
  static auto& g = gauges("ocpp_cs_undispatched_transactions",
                          "Complete transactions the backend has not accepted yet (at the last redispatch run)")
                       .Add({});
  return g;
}

prometheus::Gauge& event_loop_lag() {
  static auto& g = gauges("ocpp_cs_event_loop_lag_seconds",
                          "How late the last periodic probe on the event loop woke up")
                       .Add({});
  return g;
}

}  // namespace ocpp_cs::metrics
