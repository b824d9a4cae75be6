#pragma once
// Settings of the MQTT telemetry. Variables without a common prefix.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mqtt {

struct MqttSettings {
  std::string HOST = "localhost";
  int PORT = 1883;
  std::string USER;
  std::string PASSWORD;
  std::string TRANSPORT_TYPE = "tcp";
  std::string WEBSOCKET_PATH = "ws";
  bool TLS = false;
  std::string TLS_CA_FILE;  // trust anchors of the broker's certificate; empty: the system's
  int KEEPALIVE = 60;
  // Small messages leave at once instead of waiting for the previous one's acknowledgement
  // (requests between the nodes of a cluster wait for their answers; history records do not).
  bool NO_DELAY = false;
  double PUBLISH_FREQUENCY = 1;
  std::vector<std::pair<std::string, int>> TOPIC_SUBSCRIPTIONS{{"/remote/#", 0}};
  std::string TOPIC_PUB_HISTORY_PREF = "/history/quellora";
  std::string TOPIC_PUB_CHARGE_PREF = "/charge/quellora";

  // Waits of the reconnection; tests shorten them.
  std::chrono::milliseconds RECONNECT_CHECK_WAIT{2000};
  std::chrono::milliseconds RECONNECT_RETRY_DELAY{30000};
};

}  // namespace mqtt
