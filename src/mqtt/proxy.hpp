#pragma once
// The MQTT proxy: forwards to the MQTT client in cloud mode; in a local installation there is no
// client and every operation completes at once with success.
#include <memory>

#include "mqtt/client.hpp"
#include "mqtt/influx_data.hpp"

namespace mqtt {

class MqttProxy {
 public:
  MqttProxy() = default;
  explicit MqttProxy(std::unique_ptr<MqttClient> client) : client_(std::move(client)) {}

  bool has_client() const { return client_ != nullptr; }
  MqttClient* client() { return client_.get(); }
  bool is_connected() const { return !client_ || client_->is_connected(); }

  boost::asio::awaitable<void> connect(std::function<boost::asio::awaitable<void>()> body);
  boost::asio::awaitable<void> reconnect();
  boost::asio::awaitable<bool> publish(std::string topic, std::string payload, int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> publish_history_data(std::optional<std::string> postfix, std::string payload,
                                                    int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> publish_charge_data(std::optional<std::string> postfix, std::string payload,
                                                   int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> subscribe(std::string topic);

 private:
  std::unique_ptr<MqttClient> client_;
};

// The service's one MQTT proxy.
MqttProxy& mqtt_proxy();
void install_mqtt_proxy(std::unique_ptr<MqttClient> client);  // null: local installation

// Whether history records go anywhere: building one costs more than most handlers, so a local
// installation (no broker) skips it.
inline bool history_enabled() { return mqtt_proxy().has_client(); }

// Builds the history record of one exchange and publishes it. Callers skip it when
// !history_enabled(), before building its parts.
boost::asio::awaitable<void> record_exchange(std::optional<std::string> infra_id, std::string action,
                                             ocpp_cs::TextValue request, ocpp_cs::TextValue response);

// Publishes one record (see publish.cpp for the conversion rules and the retry through reconnect).
boost::asio::awaitable<void> publish_mqtt_data_wrapper(std::optional<std::string> infra_id,
                                                       MqttInfluxData data,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);
// Data given as JSON text or as a mapping is converted into a record first.
boost::asio::awaitable<void> publish_mqtt_data_wrapper(std::optional<std::string> infra_id,
                                                       boost::json::value data,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);
boost::asio::awaitable<void> publish_mqtt_data_wrapper(std::optional<std::string> infra_id, std::string text,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);

// A refused history topic is logged once per charge point until its session ends and this is called.
void forget_topic_refusal(const std::string& infra_id);

}  // namespace mqtt
