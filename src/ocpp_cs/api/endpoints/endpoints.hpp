#pragma once
// The endpoint groups of the HTTP API. Each group may add component schemas to the router.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "net/router.hpp"
#include "ocpp_cs/cp/services.hpp"

namespace ocpp_cs::api {

// Why the service cannot take traffic now; empty when it can.
using ReadinessCheck = std::function<boost::asio::awaitable<std::vector<std::string>>()>;

// What the endpoints work with: the sessions' own services (registry, store, clock) and the
// running service's readiness.
struct ApiServices {
  std::shared_ptr<const SessionServices> sessions;
  ReadinessCheck ready;

  ChargePointRegistry& registry() const { return *sessions->registry; }
  database::Store& store() const { return *sessions->store; }
  DateTime now() const { return sessions->now(); }
  LamaGroups& lama_groups() const { return *sessions->lama_groups; }
};

// A route handler that receives the services. The router keeps its routes for as long as it
// serves, so a handler's coroutine may refer to the services held here.
template <class F>
net::Handler bound(const ApiServices& s, F fn) {
  return [s, fn](net::Request& req) { return fn(s, req); };
}

std::vector<net::Route> cs_routes(net::Router& router, const ApiServices& s);  // command_routes + external_transaction_routes
std::vector<net::Route> command_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> external_transaction_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> hems_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> lama_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> abl_lama_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> security_routes(net::Router& router, const ApiServices& s);
std::vector<net::Route> system_routes(net::Router& router, const ApiServices& s);

}  // namespace ocpp_cs::api
