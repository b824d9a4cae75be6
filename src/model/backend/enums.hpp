#pragma once
// Enumerations of the backend exchanges.
#include "model/json_mapping.hpp"

namespace model::backend {

// The service provider of a charging session; every session starts with `internal`.
enum class ServiceProvider : std::int64_t { internal = 1, plugsurfing = 2, hubject = 3, chargeatfriends = 4 };
OC_INT_ENUM(ServiceProvider, internal, plugsurfing, hubject, chargeatfriends)

// HTTP method of a backend request.
enum class RequestMethod { post, get };
OC_ENUM(RequestMethod, post, get)

}  // namespace model::backend
