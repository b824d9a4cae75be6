#pragma once
// The network layer's loggers, by the names "logging.conf" configures.
#include "base/logging.hpp"

namespace net {

inline spdlog::logger& ws_server_log() { return ocpp_cs::log::named<"net.ws_server">(); }
inline spdlog::logger& http_server_log() { return ocpp_cs::log::named<"net.http_server">(); }
inline spdlog::logger& api_docs_log() { return ocpp_cs::log::named<"net.api_docs">(); }
// The router answers for the API: its lines go where the API's do.
inline spdlog::logger& api_log() { return ocpp_cs::log::named<"ocpp_cs.api">(); }

}  // namespace net
