#pragma once
// The published OCPP 1.6 schemas as the command endpoints take and give their payloads: field
// names in snake_case, for the API description and for checking request bodies.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "net/router.hpp"

namespace ocpp_cs::api {

// "$ref" to the snake_case schema of an action's request ("Reset") or answer ("ResetResponse"),
// registering it (and its definitions) as components of the router's description.
boost::json::object ocpp_payload_ref(net::Router& router, std::string_view stem);

// Reads a body that must satisfy the snake_case request schema of `action`; the body is kept as
// the route's model (a boost::json::object). A body that does not fit becomes the 422 answer.
net::BodyReader ocpp_payload_reader(std::string_view action);

}  // namespace ocpp_cs::api
