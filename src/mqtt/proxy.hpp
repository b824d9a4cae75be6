#pragma once
// The MQTT proxy: forwards to the MQTT client in cloud mode; in a local installation there is no
// client and every operation completes at once with success. One per service, handed to what
// publishes.
#include <memory>
#include <set>
#include <string>

#include "base/service_stop.hpp"
#include "mqtt/client.hpp"
#include "mqtt/influx_data.hpp"

namespace mqtt {

class MqttProxy {
 public:
  // `stop` is asked for when the connection to the broker cannot be made again.
  explicit MqttProxy(std::unique_ptr<MqttClient> client = nullptr,
                     std::shared_ptr<ocpp_cs::ServiceStop> stop = std::make_shared<ocpp_cs::ServiceStop>())
      : client_(std::move(client)), stop_(std::move(stop)) {}

  bool has_client() const { return client_ != nullptr; }
  MqttClient* client() { return client_.get(); }
  // Replaces the client (null: none, as in a local installation); tests record the publications.
  void use_client(std::unique_ptr<MqttClient> client) { client_ = std::move(client); }
  bool is_connected() const { return !client_ || client_->is_connected(); }

  boost::asio::awaitable<void> connect(std::function<boost::asio::awaitable<void>()> body);
  boost::asio::awaitable<void> reconnect();
  boost::asio::awaitable<bool> publish(std::string topic, std::string payload, int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> publish_history_data(std::optional<std::string> postfix, std::string payload,
                                                    int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> publish_charge_data(std::optional<std::string> postfix, std::string payload,
                                                   int qos = 0, bool retain = false);
  boost::asio::awaitable<bool> subscribe(std::string topic);

  // A refused history topic is logged once per charge point until its session ends and this is
  // called.
  void forget_topic_refusal(const std::string& infra_id) { topic_refusals_.erase(infra_id); }
  // Whether this refusal of the charge point's topic is the first since its session began.
  bool first_topic_refusal(const std::string& infra_id) { return topic_refusals_.insert(infra_id).second; }

  ocpp_cs::ServiceStop& stop() { return *stop_; }

 private:
  std::unique_ptr<MqttClient> client_;
  std::set<std::string> topic_refusals_;  // touched on the event loop only
  std::shared_ptr<ocpp_cs::ServiceStop> stop_;
};

// Whether history records go anywhere: building one costs more than most handlers, so a local
// installation (no broker) skips it.
inline bool history_enabled(const MqttProxy& proxy) { return proxy.has_client(); }

// Builds the history record of one exchange and publishes it. Callers skip it when
// !history_enabled(), before building its parts.
boost::asio::awaitable<void> record_exchange(MqttProxy& proxy, std::optional<std::string> infra_id,
                                             std::string action, ocpp_cs::TextValue request,
                                             ocpp_cs::TextValue response);

// Publishes one record (see publish.cpp for the conversion rules and the retry through reconnect).
boost::asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                       MqttInfluxData data,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);
// Data given as JSON text or as a mapping is converted into a record first.
boost::asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                       boost::json::value data,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);
boost::asio::awaitable<void> publish_mqtt_data_wrapper(MqttProxy& proxy, std::optional<std::string> infra_id,
                                                       std::string text,
                                                       MqttTopicType mt_type = MqttTopicType::HISTORY);

}  // namespace mqtt
