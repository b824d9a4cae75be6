#pragma once
// What the service needs of an MQTT client; the real one is MosquittoClient on libmosquitto.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace mqtt {

// A publication or operation the client refused, with the client library's error code.
struct MqttError : std::runtime_error {
  MqttError(int code, const std::string& text, bool lost_connection)
      : std::runtime_error(text), code(code), lost_connection(lost_connection) {}
  int code;
  bool lost_connection;  // refused because there is no connection to the broker
};

// Raised when an operation needs a connection that was never made.
struct MqttNotConnected : std::runtime_error {
  MqttNotConnected() : std::runtime_error("Client is not connected") {}
};

// The reconnection gave up.
struct MqttConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // Whether the broker connection is up now (readiness probes).
  virtual bool is_connected() const { return true; }
  // Connects, runs `body` while connected, disconnects.
  virtual boost::asio::awaitable<void> connect(std::function<boost::asio::awaitable<void>()> body) = 0;
  virtual boost::asio::awaitable<void> reconnect() = 0;
  virtual boost::asio::awaitable<void> publish(std::string topic, std::string payload, int qos = 0,
                                               bool retain = false) = 0;
  virtual boost::asio::awaitable<void> publish_history_data(std::optional<std::string> postfix,
                                                            std::string payload, int qos = 0,
                                                            bool retain = false) = 0;
  virtual boost::asio::awaitable<void> publish_charge_data(std::optional<std::string> postfix,
                                                           std::string payload, int qos = 0,
                                                           bool retain = false) = 0;
  virtual boost::asio::awaitable<void> subscribe(std::string topic) = 0;
};

}  // namespace mqtt
