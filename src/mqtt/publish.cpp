/*
 * Sends records to the MQTT broker and decides what happens when a send fails. JSON text is parsed
 * into a JSON value, a history value is checked and turned into a record, and the record overload
 * runs the send loop, so each form ends in the next one. A LAMA value leaves this path early and
 * is published directly. Without a client the proxy calls succeed at once, and failures travel as
 * exceptions, not as return values.
 */
#include <boost/asio/use_awaitable.hpp>
#include <mosquitto.h>

#include <string>

#include "mqtt/proxy.hpp"
#include "mqtt/loggers.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/service_stop.hpp"

namespace mqtt {

namespace asio = boost::asio;

// Without a client the body still runs, directly in this coroutine, so callers need no separate
// path for a local installation.
asio::awaitable<void> MqttProxy::connect(std::function<asio::awaitable<void>()> body) {
  if (client_) co_await client_->connect(std::move(body));
  else co_await body();
}

asio::awaitable<void> MqttProxy::reconnect() {
  if (client_) co_await client_->reconnect();
}

// The result is true whenever the call returns; a failed publication leaves as the client's
// exception. The arguments are taken by value because the coroutine may outlive the caller's
// temporaries.
asio::awaitable<bool> MqttProxy::publish(std::string topic, std::string payload, int qos, bool retain) {
  if (client_) co_await client_->publish(std::move(topic), std::move(payload), qos, retain);
  co_return true;
}

asio::awaitable<bool> MqttProxy::publish_history_data(std::optional<std::string> postfix,
                                                           std::string payload, int qos, bool retain) {
  if (client_) co_await client_->publish_history_data(std::move(postfix), std::move(payload), qos, retain);
  co_return true;
}

asio::awaitable<bool> MqttProxy::publish_charge_data(std::optional<std::string> postfix,
                                                          std::string payload, int qos, bool retain) {
  if (client_) co_await client_->publish_charge_data(std::move(postfix), std::move(payload), qos, retain);
  co_return true;
}

asio::awaitable<bool> MqttProxy::subscribe(std::string topic) {
  if (client_) co_await client_->subscribe(std::move(topic));
  co_return true;
}

namespace {
const char* kInvalidHistory = "Invalid MQTT data type: History data must be of type ocpp2mqtt.MqttInfluxData";

// Checks strictly at the top level: an unknown key, or a missing or wrongly typed measurement,
// tags or time, throws ValueError. Inside tags it is lenient: an infra_id or action that is absent
// or not a string leaves the field at its default, and other tags are ignored.
MqttInfluxData record_from_mapping(const boost::json::value& data) {
  const auto* o = data.if_object();
  if (!o) throw ocpp_cs::ValueError(kInvalidHistory);
  for (const auto& kv : *o) {
    const auto k = kv.key();
    if (k != "measurement" && k != "tags" && k != "time" && k != "request" && k != "response")
      throw ocpp_cs::ValueError(kInvalidHistory);
  }
  const auto* m = o->if_contains("measurement");
  const auto* tags = o->if_contains("tags");
  const auto* time = o->if_contains("time");
  if (!m || !tags || !time || !m->is_string() || !tags->is_object() || !time->is_string())
    throw ocpp_cs::ValueError(kInvalidHistory);
  MqttInfluxData d;
  d.measurement = std::string(m->get_string());
  if (const auto* id = tags->get_object().if_contains("infra_id"); id && id->is_string())
    d.infra_id = std::string(id->get_string());
  if (const auto* a = tags->get_object().if_contains("action"); a && a->is_string())
    d.action = std::string(a->get_string());
  d.time = std::string(time->get_string());
  if (const auto* r = o->if_contains("request")) d.request = ocpp_cs::TextValue(*r);
  if (const auto* r = o->if_contains("response")) d.response = ocpp_cs::TextValue(*r);
  return d;
}
}  // namespace

asio::awaitable<void> record_exchange(MqttProxy& proxy, std::optional<std::string> infra_id, std::string action,
                                      ocpp_cs::TextValue request, ocpp_cs::TextValue response) {
  // infra_id is passed without a move here because the next line still needs it as the topic
  // postfix.
  auto record = make_history_record(infra_id, std::move(action), std::move(request), std::move(response));
  co_await publish_mqtt_data_wrapper(proxy, std::move(infra_id), std::move(record));
}

asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                MqttInfluxData data, MqttTopicType mt_type) {
  auto& lg = records_log();
  if (mt_type != MqttTopicType::HISTORY && mt_type != MqttTopicType::LAMA)
    throw ocpp_cs::ValueError("Invalid MQTT topic type: " + std::to_string(int(mt_type)));
  // Built once before the loop, so each retry sends the same payload, with the time the record
  // already carries.
  const std::string payload = data.get_influx_ready_data();
  for (;;) {
    try {
      if (mt_type == MqttTopicType::HISTORY) co_await proxy.publish_history_data(infra_id, payload);
      co_return;
    } catch (const MqttError& e) {
      // A topic the client refuses (an id with "+", "#" or invalid UTF-8) refuses every record of
      // that charge point: one line per session says it without flooding the log.
      const bool topic_refused = e.code == MOSQ_ERR_INVAL || e.code == MOSQ_ERR_MALFORMED_UTF8;
      // The order of the test matters: first_topic_refusal records the id as a side effect, so it
      // must run only for topic refusals. Three refused records of one id give one line, while
      // three failures of another kind give three. A missing id shares the entry of the empty
      // string.
      if (!topic_refused || proxy.first_topic_refusal(infra_id.value_or("")))
        LOG_ERROR(lg, "Failed to publish data to MQTT: %s", e.what());
      if (!e.lost_connection) co_return;  // a refusal that no reconnection can cure: drop it
    }
    // Reached only after a lost connection. The reconnection sits outside the handler above
    // because C++ does not allow co_await inside a catch block; once it succeeds, the loop
    // publishes the same payload again.
    try {
      co_await proxy.reconnect();
    } catch (const MqttConnectionError&) {
      LOG_ERROR(lg, "Restart service - failed to connect to MQTT Broker.");
      proxy.stop().stop(-1);
    }
  }
}

asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                boost::json::value data, MqttTopicType mt_type) {
  if (mt_type == MqttTopicType::LAMA) {
    // A LAMA publication goes to the topic named in the data.
    const auto* o = data.if_object();
    // Data that is not an object gives a null topic too, so both cases end in the same error.
    const auto* topic = o ? o->if_contains("topic") : nullptr;
    if (!topic || !topic->is_string()) throw ocpp_cs::ValueError("Invalid MQTT data: LAMA data needs a topic");
    // The payload is the whole object, topic key included. There is no retry on this path: an
    // MqttError from the client reaches the caller.
    co_await proxy.publish(std::string(topic->get_string()), ocpp_cs::dump_json(data));
    co_return;
  }
  if (mt_type != MqttTopicType::HISTORY)
    throw ocpp_cs::ValueError("Invalid MQTT topic type: " + std::to_string(int(mt_type)));
  co_await publish_mqtt_data_wrapper(proxy, std::move(infra_id), record_from_mapping(data), mt_type);
}

asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                std::string text, MqttTopicType mt_type) {
  // Valid JSON that is not an object, such as a bare number, passes here and is refused with a
  // ValueError by the overload called next.
  boost::json::value v = boost::json::parse(text);  // not JSON: the decoding error reaches the caller
  co_await publish_mqtt_data_wrapper(proxy, std::move(infra_id), std::move(v), mt_type);
}

}  // namespace mqtt
