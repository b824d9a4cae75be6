// "System Status": is the service alive, can it take traffic, and how it is doing.
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/service_metrics.hpp"

namespace ocpp_cs::api {

namespace json = boost::json;

std::vector<net::Route> system_routes(net::Router&, const ApiServices& s) {
  net::Route health;
  health.method = "GET";
  health.path = "/health";
  health.summary = "Health";
  health.response_schema = json::object{{"type", "string"}, {"example", "OK"}};
  health.needs_token = false;  // liveness probes carry no credentials
  health.handler = [](net::Request&) -> boost::asio::awaitable<net::Response> {
    co_return net::Response::json_body("OK");
  };

  // For load balancers and orchestrators: /health says the process lives, /ready that it has
  // finished starting and reaches what it needs (in cloud mode the broker and the store).
  net::Route readiness;
  readiness.method = "GET";
  readiness.path = "/ready";
  readiness.summary = "Readiness (200 once started and, in cloud mode, broker and store reachable; 503 with reasons)";
  readiness.response_schema = json::object{
      {"type", "object"},
      {"properties", json::object{{"ready", json::object{{"type", "boolean"}}},
                                  {"reasons", json::object{{"type", "array"}, {"items", json::object{{"type", "string"}}}}}}},
      {"example", json::object{{"ready", true}, {"reasons", json::array{}}}}};
  // Load balancers and orchestrators probe without credentials; the reasons are fixed phrases.
  readiness.needs_token = false;
  readiness.handler = [ready = s.ready](net::Request&) -> boost::asio::awaitable<net::Response> {
    // Not a conditional expression: GCC 12 ends the life of a co_await result inside one early.
    std::vector<std::string> reasons;
    if (ready) reasons = co_await ready();
    json::array listed;
    for (const auto& r : reasons) listed.emplace_back(r);
    co_return net::Response::json_body(json::object{{"ready", reasons.empty()}, {"reasons", std::move(listed)}},
                                             reasons.empty() ? 200 : 503);
  };

  net::Route metrics;
  metrics.method = "GET";
  metrics.path = "/metrics";
  metrics.summary = "Metrics";
  metrics.response_schema = boost::json::object{{"type", "string"}};
  metrics.response_media_type = "text/plain";
  // Scrapers on a private network may be let in without the API token.
  metrics.needs_token = !s.sessions->settings.HTTP.METRICS_WITHOUT_TOKEN;
  metrics.handler = [&registry = s.registry(),
                     service = s.sessions->metrics](net::Request&) -> boost::asio::awaitable<net::Response> {
    // Read from the registry of sessions at each scrape rather than counted along: it cannot drift.
    service->charge_points_connected().Set(static_cast<double>(registry.size()));
    co_return net::Response::raw_body(service->exposition_text(), "text/plain; version=0.0.4; charset=utf-8");
  };
  return {health, readiness, metrics};
}

}  // namespace ocpp_cs::api
