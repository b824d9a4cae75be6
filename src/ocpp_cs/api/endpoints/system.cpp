// "System Status": is the service alive.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<net::Route> system_routes(net::Router&) {
  net::Route health;
  health.method = "GET";
  health.path = "/health";
  health.summary = "Health";
  health.response_schema = boost::json::object{{"type", "string"}, {"example", "OK"}};
  health.handler = [](net::Request&) -> boost::asio::awaitable<net::Response> {
    co_return net::Response::json_body("OK");
  };
  return {health};
}

}  // namespace ocpp_cs::api
