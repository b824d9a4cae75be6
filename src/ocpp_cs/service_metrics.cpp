/*
 * Builds the service's Prometheus metrics on one registry and hands them to the parts that count.
 * The constructor registers the families that exist from the start, while the accessors built on
 * made_once() add theirs on first use, so those are missing from the exposition until something
 * asks for them. The bundles for the WebSocket server, the MQTT client and the store carry plain
 * pointers to metrics the registry owns, so they must not be used after it is gone.
 */
#include "ocpp_cs/service_metrics.hpp"

#include <prometheus/text_serializer.h>

#include "base/metrics.hpp"
#include "mqtt/counters.hpp"
#include "net/ws_server.hpp"
#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs {

namespace {

using prometheus::Registry;

// Register() returns a reference to a family the registry owns, still without a series. A metric
// without labels therefore needs Add({}) before it can count.
prometheus::Family<prometheus::Counter>& counters(Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}
prometheus::Family<prometheus::Gauge>& gauges(Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}
// Takes no bucket bounds: with this library they are given to Add() for each series, as the pool
// wait histogram does.
prometheus::Family<prometheus::Histogram>& histograms(Registry& r, const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

}  // namespace

// The families are registered in the order the first answer has always listed them; those
// without labels exist from then on, at zero until something counts.
ServiceMetrics::ServiceMetrics()
    : charge_points_connected_(
          gauges(registry_, "ocpp_cs_charge_points_connected", "Charge points with an admitted session").Add({})),
      websocket_handshakes_(counters(registry_, "ocpp_cs_websocket_handshakes_total",
                                     "WebSocket connection attempts of charge points by how they ended")),
      ocpp_messages_(counters(registry_, "ocpp_cs_ocpp_messages_total",
                              "OCPP-J messages by direction, action and message type (result)")),
      ocpp_call_durations_(histograms(registry_, "ocpp_cs_ocpp_call_duration_seconds",
                                      "Time from sending a CALL to a charge point to its answer")),
      ocpp_call_timeouts_(
          counters(registry_, "ocpp_cs_ocpp_call_timeouts_total", "CALLs to charge points left unanswered in time")),
      messages_({ocpp_messages_, ocpp_call_durations_, ocpp_call_timeouts_}),
      backend_requests_(
          counters(registry_, "ocpp_cs_backend_requests_total", "Requests to the backend service by path and status")),
      backend_request_durations_(histograms(registry_, "ocpp_cs_backend_request_duration_seconds",
                                            "Time of a request to the backend service, its repetitions included")),
      mqtt_publications_(
          counters(registry_, "ocpp_cs_mqtt_publications_total", "MQTT messages handed to the broker").Add({})),
      mqtt_publication_failures_(
          counters(registry_, "ocpp_cs_mqtt_publication_failures_total", "MQTT messages the client refused").Add({})),
      mqtt_reconnections_(
          counters(registry_, "ocpp_cs_mqtt_reconnections_total", "Connections to the MQTT broker made again").Add({})),
      store_operations_(
          counters(registry_, "ocpp_cs_store_operations_total", "Transaction store operations by kind and result")),
      store_operation_durations_(
          histograms(registry_, "ocpp_cs_store_operation_duration_seconds",
                     "Time of a transaction store operation, its wait for a connection included")),
      store_pool_wait_(histograms(registry_, "ocpp_cs_store_pool_wait_seconds",
                                  "Wait of a store operation for a worker thread and a pooled connection")
                           .Add({}, metrics::duration_buckets())),
      event_loop_lag_(gauges(registry_, "ocpp_cs_event_loop_lag_seconds",
                             "How late the last periodic probe on the event loop woke up")
                          .Add({})) {
  // Every outcome is shown from the start, a zero included: a refusal kind that never happened is
  // visible as such.
  for (std::size_t i = 0; i < handshakes_.size(); ++i)
    handshakes_[i] = &websocket_handshakes_.Add({{"outcome", std::string(kHandshakeOutcomes[i])}});
}

// Collect() copies the current values first, so counting can go on while the text is built.
std::string ServiceMetrics::exposition_text() const {
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

net::WsServerCounters ServiceMetrics::websocket_counters() {
  // The enum value serves as the index into handshakes_, which the constructor fills in the order
  // of kHandshakeOutcomes. Both orders must agree, or an outcome would be counted under another's
  // label.
  auto at = [&](Handshake h) { return handshakes_[static_cast<std::size_t>(h)]; };
  return {at(Handshake::too_many_connections), at(Handshake::upgrade_failed), at(Handshake::tls_failed)};
}

mqtt::MqttCounters ServiceMetrics::mqtt_counters() {
  // The pointers are matched by position and share one type, so a swapped pair would compile and
  // count under the wrong name.
  return {&mqtt_publications_, &mqtt_publication_failures_, &mqtt_reconnections_};
}

database::StoreMetrics ServiceMetrics::store_metrics() {
  // The first two are families, to which the receiver adds its labelled series; the pool wait is a
  // single histogram whose buckets are already fixed.
  return {&store_operations_, &store_operation_durations_, &store_pool_wait_};
}

// Fills the slot on the first call and returns the same object afterwards. The lock covers both
// the test and the creation, so two threads asking at once cannot both create it. make() runs with
// the lock held and so must not call made_once() itself.
template <class T, class Make>
T& ServiceMetrics::made_once(T*& slot, Make make) {
  const std::lock_guard lock(late_families_lock_);
  if (!slot) slot = &make();
  return *slot;
}

prometheus::Family<prometheus::Counter>& ServiceMetrics::cluster_requests() {
  // The explicit reference return type matters: a plain lambda would return by value, and
  // made_once() needs the address of the registry's own object.
  return made_once(cluster_requests_, [&]() -> auto& {
    return counters(registry_, "ocpp_cs_cluster_requests_total",
                    "Requests between the nodes of a cluster by direction, kind and outcome");
  });
}

prometheus::Family<prometheus::Histogram>& ServiceMetrics::cluster_request_durations() {
  return made_once(cluster_request_durations_, [&]() -> auto& {
    return histograms(registry_, "ocpp_cs_cluster_request_duration_seconds",
                      "Time from sending a request to another node to its answer");
  });
}

prometheus::Family<prometheus::Counter>& ServiceMetrics::tolerated_deviations() {
  return made_once(tolerated_deviations_, [&]() -> auto& {
    return counters(registry_, "ocpp_cs_tolerated_deviations_total",
                    "Deviations from the OCPP schemas a tolerant session forgave, by action and kind");
  });
}

prometheus::Gauge& ServiceMetrics::undispatched_transactions() {
  // The slot holds the one unlabelled gauge here, not its family, so a caller can Set() it
  // directly. The redispatch job does so after its batch, with the count of transactions still
  // left.
  return made_once(undispatched_transactions_, [&]() -> auto& {
    return gauges(registry_, "ocpp_cs_undispatched_transactions",
                  "Complete transactions the backend has not accepted yet (at the last redispatch run)")
        .Add({});
  });
}

}  // namespace ocpp_cs
