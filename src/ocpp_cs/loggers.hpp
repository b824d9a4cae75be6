/*
 * Wraps the lookup of a logger by its compile-time name in inline functions, so that code such as
 * the periodic jobs can write schedules_log() without spelling the name itself.
 */
#pragma once
// The service's loggers, by the names "logging.conf" configures.
#include "base/logging.hpp"

namespace ocpp_cs {

inline spdlog::logger& main_log() { return log::named<"ocpp_cs.main">(); }
inline spdlog::logger& cp_log() { return log::named<"ocpp_cs.cp">(); }
inline spdlog::logger& api_log() { return log::named<"ocpp_cs.api">(); }
inline spdlog::logger& cluster_log() { return log::named<"ocpp_cs.cluster">(); }
inline spdlog::logger& schedules_log() { return log::named<"ocpp_cs.schedules">(); }
inline spdlog::logger& helpers_log() { return log::named<"ocpp_cs.utils.helpers">(); }

}  // namespace ocpp_cs
