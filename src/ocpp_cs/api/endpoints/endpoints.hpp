#pragma once
// The endpoint groups of the HTTP API. Each group may add component schemas to the router.
#include <vector>

#include "net/router.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> cs_routes(net::Router& router);  // command_routes + external_transaction_routes
std::vector<net::Route> command_routes(net::Router& router);
std::vector<net::Route> external_transaction_routes(net::Router& router);
std::vector<net::Route> hems_routes(net::Router& router);
std::vector<net::Route> lama_routes(net::Router& router);
std::vector<net::Route> abl_lama_routes(net::Router& router);
std::vector<net::Route> system_routes(net::Router& router);

}  // namespace ocpp_cs::api
