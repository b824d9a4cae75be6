#pragma once
// The endpoint groups of the HTTP API. Each group may add component schemas to the router.
#include <vector>

#include "net/router.hpp"

namespace ocpp_cs::api {

std::vector<transport::Route> cs_routes(transport::Router& router);  // command_routes + external_transaction_routes
std::vector<transport::Route> command_routes(transport::Router& router);
std::vector<transport::Route> external_transaction_routes(transport::Router& router);
std::vector<transport::Route> hems_routes(transport::Router& router);
std::vector<transport::Route> lama_routes(transport::Router& router);
std::vector<transport::Route> abl_lama_routes(transport::Router& router);
std::vector<transport::Route> system_routes(transport::Router& router);

}  // namespace ocpp_cs::api
