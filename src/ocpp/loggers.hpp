#pragma once
// The OCPP-J layer's logger, by the name "logging.conf" configures.
#include "base/logging.hpp"

namespace ocpp {

inline spdlog::logger& ocpp_log() { return ocpp_cs::log::named<"ocpp">(); }

}  // namespace ocpp
