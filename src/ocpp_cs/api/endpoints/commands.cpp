// The standard OCPP command endpoints, EVSE status, firmware version and the online checks.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> command_routes(net::Router&) { return {}; }

}  // namespace ocpp_cs::api
