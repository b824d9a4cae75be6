// "Central System": the standard commands, then the external transactions.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> cs_routes(net::Router& router, const ApiServices& s) {
  auto routes = command_routes(router, s);
  for (auto& r : external_transaction_routes(router, s)) routes.push_back(std::move(r));
  return routes;
}

}  // namespace ocpp_cs::api
