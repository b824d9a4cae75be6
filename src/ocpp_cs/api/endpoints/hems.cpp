#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> hems_routes(net::Router&) { return {}; }

}  // namespace ocpp_cs::api
