#pragma once
// The master router: every endpoint group of the HTTP API in its order.
#include <memory>

#include "net/router.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::shared_ptr<net::Router> build_router(const ApiServices& services);

}  // namespace ocpp_cs::api
