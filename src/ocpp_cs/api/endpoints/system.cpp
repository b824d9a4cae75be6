// "System Status": is the service alive, and how it is doing.
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/globals.hpp"
#include "base/metrics.hpp"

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

  transport::Route metrics;
  metrics.method = "GET";
  metrics.path = "/metrics";
  metrics.summary = "Metrics";
  metrics.response_schema = boost::json::object{{"type", "string"}};
  metrics.response_media_type = "text/plain";
  metrics.handler = [](transport::Request&) -> boost::asio::awaitable<transport::Response> {
    // Read from the registry of sessions at each scrape rather than counted along: it cannot drift.
    metrics::charge_points_connected().Set(static_cast<double>(chargepoints().size()));
    co_return transport::Response::raw_body(metrics::exposition_text(), "text/plain; version=0.0.4; charset=utf-8");
  };
  return {health, metrics};
}

}  // namespace ocpp_cs::api
