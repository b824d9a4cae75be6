// "System Status": is the service alive, and can it take traffic.
#include "ocpp_cs/api/endpoints/endpoints.hpp"

namespace ocpp_cs::api {

namespace json = boost::json;

std::vector<transport::Route> system_routes(transport::Router&, const ApiServices& s) {
  transport::Route health;
  health.method = "GET";
  health.path = "/health";
  health.summary = "Health";
  health.response_schema = json::object{{"type", "string"}, {"example", "OK"}};
  health.needs_token = false;  // liveness probes carry no credentials
  health.handler = [](transport::Request&) -> boost::asio::awaitable<transport::Response> {
    co_return transport::Response::json_body("OK");
  };

  // For load balancers and orchestrators: /health says the process lives, /ready that it has
  // finished starting and reaches what it needs (in cloud mode the broker and the store).
  transport::Route readiness;
  readiness.method = "GET";
  readiness.path = "/ready";
  readiness.summary = "Readiness (200 once started and, in cloud mode, broker and store reachable; 503 with reasons)";
  readiness.response_schema = json::object{
      {"type", "object"},
      {"properties", json::object{{"ready", json::object{{"type", "boolean"}}},
                                  {"reasons", json::object{{"type", "array"}, {"items", json::object{{"type", "string"}}}}}}},
      {"example", json::object{{"ready", true}, {"reasons", json::array{}}}}};
  readiness.handler = [ready = s.ready](transport::Request&) -> boost::asio::awaitable<transport::Response> {
    // Not a conditional expression: GCC 12 ends the life of a co_await result inside one early.
    std::vector<std::string> reasons;
    if (ready) reasons = co_await ready();
    json::array listed;
    for (const auto& r : reasons) listed.emplace_back(r);
    co_return transport::Response::json_body(json::object{{"ready", reasons.empty()}, {"reasons", std::move(listed)}},
                                             reasons.empty() ? 200 : 503);
  };
  return {health, readiness};
}

}  // namespace ocpp_cs::api
