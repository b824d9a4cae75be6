#pragma once
// The OCPP 1.6 JSON schemas (with the security extension), embedded at build time.
#include <span>
#include <string_view>
#include <utility>

namespace ocpp::schemas {

// File stem ("BootNotification", "BootNotificationResponse") -> schema text.
std::span<const std::pair<std::string_view, std::string_view>> all();

}  // namespace ocpp::schemas
