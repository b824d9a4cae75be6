// "System Status": is the service alive.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

std::vector<transport::Route> system_routes(transport::Router&) {
  transport::Route health;
  health.method = "GET";
  health.path = "/health";
  health.summary = "Health";
  health.response_schema = boost::json::object{{"type", "string"}, {"example", "OK"}};
  health.handler = [](transport::Request&) -> boost::asio::awaitable<transport::Response> {
    co_return transport::Response::json_body("OK");
  };
  return {health};
}

}  // namespace ocpp_cs::api
