#pragma once
// The master router: every endpoint group of the HTTP API in its order.
#include <memory>

#include "net/router.hpp"

namespace ocpp_cs::api {

std::shared_ptr<transport::Router> build_router();

}  // namespace ocpp_cs::api
