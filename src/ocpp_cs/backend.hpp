#pragma once
// Requests to the operator's backend service.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "model/backend/enums.hpp"
#include "mqtt/proxy.hpp"
#include "net/http_client.hpp"
#include "base/credentials.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {

class RequestClient;
class ServiceMetrics;

struct BackendResponse {
  unsigned status = 500;
  net::HeaderList headers;
  std::string body;
  boost::json::value json;  // the decoded body; an empty object when the body is not JSON
  bool body_is_json = false;
  std::string url;          // the request as sent
  std::string method;
  net::HeaderList request_headers;  // the headers sent (credential values included: redact before logging)
};

struct RequestOptions {
  // Only for the history record; absent for an exchange that belongs to no infrastructure yet.
  std::optional<std::string> infra_id = "UNATTACHED";
  std::optional<boost::json::object> headers;  // default: the configured headers
  double timeout = 30.0;
  int retry_attempts = 3;
};

// Sends one request through `client`; never fails in transport: after the last failed attempt the
// answer is a 500 without body. Publishes the history record of the exchange through `history`.
boost::asio::awaitable<BackendResponse> make_request(RequestClient& client, mqtt::MqttProxy& history,
                                                     const Ocpp2HttpServiceSettings& backend,
                                                     model::backend::RequestMethod method, std::string url,
                                                     std::optional<std::string> data = std::nullopt,
                                                     RequestOptions options = {});

// The backend's base address, a fixed path, then the values joined by "/", each percent-encoded as
// one path segment ("*" kept), so that no id can add a segment, a query or a fragment.
std::string backend_url(const Ocpp2HttpServiceSettings& backend, std::string_view fixed_path,
                        std::initializer_list<std::string_view> values = {});
std::string encode_path_segment(std::string_view segment);

// The start-up notice (cloud mode): own client, no retry, no history record; counted into `metrics`
// when given.
boost::asio::awaitable<void> send_bootnotification(const Ocpp2HttpServiceSettings& backend,
                                                   ServiceMetrics* metrics = nullptr);

// The path of a backend URL as a metrics label: its fixed part with each value named
// ("/dispatch_transaction/{service_provider}"), or "other" for a path the service never sends to.
std::string_view backend_path_template(std::string_view url);
// Counts one exchange with the backend (its repetitions included) into `metrics`, when given; no
// status: no answer came.
void count_backend_request(ServiceMetrics* metrics, std::string_view url, std::optional<unsigned> status,
                           double seconds);

// Writes header values that carry credentials as "***" for the logs (the mapping form and the
// name check are in base/credentials.hpp).
net::HeaderList redact_headers(const net::HeaderList& headers);

}  // namespace ocpp_cs
