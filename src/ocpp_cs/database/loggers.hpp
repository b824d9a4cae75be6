#pragma once
// The store's loggers, by the names "logging.conf" configures.
#include "base/logging.hpp"

namespace ocpp_cs::database {

inline spdlog::logger& database_log() { return log::named<"ocpp_cs.database">(); }
inline spdlog::logger& tdbhandler_log() { return log::named<"ocpp_cs.database.tdbhandler">(); }

}  // namespace ocpp_cs::database
