// Remote start and stop on behalf of a roaming service provider.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> external_transaction_routes(net::Router&) { return {}; }

}  // namespace ocpp_cs::api
