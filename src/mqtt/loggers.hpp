#pragma once
// The MQTT layer's loggers, by the names "logging.conf" configures.
#include "base/logging.hpp"

namespace mqtt {

inline spdlog::logger& client_log() { return ocpp_cs::log::named<"mqtt.ocpp2mqtt">(); }
inline spdlog::logger& records_log() { return ocpp_cs::log::named<"ocpp_cs.utils.helpers">(); }

}  // namespace mqtt
