/*
 * Builds backend URLs, sends requests to them and reports each exchange to the logs and metrics. A
 * regular request takes a slot from the shared client, tries until an answer arrives or its
 * attempts run out, gives the slot back, and is then counted, decoded and, where history is
 * enabled, recorded. The start-up notice goes its own way with a private client and a single try,
 * sharing only the header conversion and the counting. One path table turns URLs into metrics
 * labels, so ids in a URL do not become label values.
 */
#include "ocpp_cs/backend.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "mqtt/proxy.hpp"
#include "ocpp_cs/clients.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/async_mutex.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/service_stop.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/service_metrics.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {
// A header value that is not a JSON string is sent as its compact JSON text, so the number 5
// becomes "5" and true becomes "true".
net::HeaderList to_header_list(const json::object& headers) {
  net::HeaderList h;
  for (const auto& kv : headers)
    h.emplace_back(std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().get_string())
                                                                  : dump_json(kv.value(), kCompactJson));
  return h;
}

// `decoded` tells a body that really was {} from one that could not be parsed, since both return
// an empty object. An empty body counts as not parsed.
json::value decode_or_empty(const std::string& body, bool& decoded) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  decoded = !ec;
  if (ec) return json::object{};
  return v;
}

std::string path_of(std::string_view url) {
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return std::string(url);
  std::string p(r->encoded_path());
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// The paths the service sends to: a fixed part ending in "/" is followed by values.
struct BackendPath {
  std::string_view fixed;
  std::string_view label;
};
// The "other" entry must stay last, because the lookup falls back to the final element. A new path
// needs its own row here, or its requests are counted under "other".
constexpr std::array<BackendPath, 12> kBackendPaths{{
    {"boot_notification", "/boot_notification"},
    {"cp_connect/", "/cp_connect/{ocpp_id}"},
    {"cp_online/", "/cp_online/{infra_id}"},
    {"cp_offline/", "/cp_offline/{infra_id}"},
    {"set_meterpubkey/", "/set_meterpubkey/{infra_id}"},
    {"update_cp_status/", "/update_cp_status/{infra_id}"},
    {"authorize/", "/authorize/{infra_id}/{id_tag}"},
    {"dispatch_start_transaction/", "/dispatch_start_transaction/{service_provider}"},
    {"dispatch_transaction/", "/dispatch_transaction/{service_provider}"},
    {"dispatch_meter_values", "/dispatch_meter_values"},
    {"lama/fetch_group_info", "/lama/fetch_group_info"},
    {"", "other"},
}};

const BackendPath& backend_path(std::string_view url) {
  const std::string path = path_of(url);
  for (const auto& p : kBackendPaths) {
    if (p.fixed.empty()) continue;
    // A fixed part ending in "/" matches as a prefix, the rest only as a whole: "authorize/12/AB"
    // finds the authorize row, while "boot_notification/x" finds none.
    if (p.fixed.ends_with('/') ? path.starts_with(p.fixed) : path == p.fixed) return p;
  }
  return kBackendPaths.back();
}

}  // namespace

std::string_view backend_path_template(std::string_view url) { return backend_path(url).label; }

// A backend request waits for an answer over the network: looking its metrics up in the families
// each time costs nothing beside that.
void count_backend_request(ServiceMetrics* metrics, std::string_view url, std::optional<unsigned> status,
                           double seconds) {
  if (!metrics) return;
  // A missing status is counted as "error", which keeps a request without an answer apart from a
  // real 500 sent by the backend.
  const std::string label(backend_path(url).label);
  metrics->backend_requests()
      .Add({{"path", label}, {"status", status ? std::to_string(*status) : std::string("error")}})
      .Increment();
  metrics->backend_request_durations().Add({{"path", label}}, metrics::duration_buckets()).Observe(seconds);
}

net::HeaderList redact_headers(const net::HeaderList& headers) {
  net::HeaderList r;
  for (const auto& [name, value] : headers) r.emplace_back(name, is_credential_header(name) ? "***" : value);
  return r;
}

std::string encode_path_segment(std::string_view segment) {
  // A segment "." or ".." would be removed by URL normalisation on the way, taking the segment
  // before it along; written percent-encoded it stays one segment of its own.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  // Characters allowed in a path segment (RFC 3986 pchar) stay; "*" is one of them.
  return boost::urls::encode(segment, boost::urls::pchars);
}

// Slashes go only between values, so `fixed_path` must bring its own at both ends: "/authorize/"
// with "7" and "a/b" appends "/authorize/7/a%2Fb" to the base address.
std::string backend_url(const Ocpp2HttpServiceSettings& backend, std::string_view fixed_path,
                        std::initializer_list<std::string_view> values) {
  std::string url = backend.get_url();
  url += fixed_path;
  bool first = true;
  for (auto v : values) {
    if (!first) url += '/';
    first = false;
    url += encode_path_segment(v);
  }
  return url;
}

asio::awaitable<BackendResponse> make_request(RequestClient& client, mqtt::MqttProxy& history,
                                              const Ocpp2HttpServiceSettings& backend,
                                              model::backend::RequestMethod method, std::string url,
                                              std::optional<std::string> data, RequestOptions options) {
  // Headers given in the options replace the configured ones entirely; the two sets are not
  // merged.
  const json::object headers = options.headers.value_or(backend.HEADERS);
  BackendResponse response;
  response.url = url;
  response.method = method == model::backend::RequestMethod::post ? "POST" : "GET";
  response.request_headers = to_header_list(headers);
  LOG_DEBUG(helpers_log(), "Request %s %s headers=%s data=%s", response.method, url, TextValue(json::value(redact_headers(headers))),
            data);
  // After a restart every charge point reconnects within seconds, each with an admission
  // request: the backend sees them at the pace it answers, not all at once.
  auto& slots = client.slots();
  auto slot = slots.try_acquire();
  if (!slot) slot = co_await slots.acquire();
  // Started once the slot is held, so the measured time covers all attempts but not the wait for a
  // slot.
  const metrics::Stopwatch took;
  bool answered = false;
  // `retry_attempts` is the total number of tries, and the timeout applies to each one: with the
  // defaults of 3 and 30 seconds, a request can hold its slot for about 90 seconds. Any HTTP
  // status, even a 500, counts as an answer and ends the loop.
  for (int attempt = 1; attempt <= options.retry_attempts && !answered; ++attempt) {
    net::ClientRequest req;
    req.method = response.method;
    req.url = url;
    req.headers = to_header_list(headers);
    if (data) {
      // For a POST, `data` must be valid JSON, since the parse throws otherwise. For other
      // requests it is appended unchanged as the query, so it must already be encoded.
      if (method == model::backend::RequestMethod::post) {
        // The body is the decoded data sent again as JSON: the same object, our own spacing.
        req.body = dump_json(json::parse(*data), kCompactJson);
      } else {
        req.url = url + "?" + *data;
      }
    }
    std::string client_error;
    try {
      auto res = co_await client.get().request(req, std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000)));
      response.status = res.status;
      response.headers = std::move(res.headers);
      response.body = std::move(res.body);
      answered = true;
    } catch (const net::ClientClosedError& e) {
      client_error = e.what();
    } catch (const net::TransportError& e) {
      LOG_ERROR(helpers_log(), "%s", "Request failed for " + url + " with data: " + data.value_or("None") + ".\n" +
                                log::current_exception_trace());
      response.status = 500;
      response.headers.clear();
      response.body.clear();
    }
    if (!client_error.empty()) {
      LOG_ERROR(helpers_log(), "HTTP client error: %s", client_error);
      // A closed client would fail every further attempt, so it is replaced before the next one. A
      // transport error keeps the client and simply tries again.
      client.replace();
      if (attempt < options.retry_attempts) {
        LOG_INFO(helpers_log(), "%s", "Retrying request to " + url + "...");
      } else {
        LOG_ERROR(helpers_log(), "%s", "Restart service - failed to initialize a HTTP Connection after " +
                                  std::to_string(options.retry_attempts) + " attempts.");
        // Reached only when the last attempt found the client closed; running out of attempts
        // through transport errors does not ask the service to stop.
        client.stop().stop(-1);
      }
    }
  }
  // Released before the history record is published, so a slow publish does not hold up other
  // backend requests.
  slot.release();
  count_backend_request(client.metrics(), url, answered ? std::optional<unsigned>(response.status) : std::nullopt,
                        took.seconds());
  response.json = decode_or_empty(response.body, response.body_is_json);

  TextValue request_part = data ? TextValue(*data) : TextValue(TextMap{{"url", url}});
  TextValue response_part = TextValue(response.json);
  if (path_of(url) == "lama/fetch_group_info") {
    // The groups' secrets never leave the service.
    json::value redacted = response.json;
    // Works on a copy, so the caller still receives the secrets in `response.json`. Each level's
    // type is checked first, as the backend may answer with another shape.
    if (auto* o = redacted.if_object())
      if (auto* groups = o->if_contains("groups"); groups && groups->is_object())
        for (auto& g : groups->get_object())
          if (auto* go = g.value().if_object()) go->erase("secret");
    response_part = TextValue(std::move(redacted));
  }
  if (mqtt::history_enabled(history)) {
    std::string action = path_of(url);
    co_await mqtt::record_exchange(history, options.infra_id, std::move(action), std::move(request_part), std::move(response_part));
  }
  co_return response;
}

asio::awaitable<void> send_bootnotification(const Ocpp2HttpServiceSettings& backend, ServiceMetrics* metrics) {
  net::HttpClient client(co_await asio::this_coro::executor);
  net::ClientRequest req;
  req.method = "POST";
  req.url = backend.get_url() + "/boot_notification";
  req.headers = to_header_list(backend.HEADERS);
  std::optional<net::ClientResponse> res;
  std::string failure;
  const metrics::Stopwatch took;
  try {
    res = co_await client.request(req, std::chrono::seconds(30));
  } catch (const std::exception& e) {
    // A failure is only noted here, so that the attempt is still counted and the client closed
    // below, and start-up is not interrupted by an exception.
    failure = e.what();
  }
  count_backend_request(metrics, req.url, res ? std::optional<unsigned>(res->status) : std::nullopt, took.seconds());
  client.close();
  if (!res) {
    LOG_WARNING(helpers_log(), "%s", "Could not send bootnotification to CPO-Frontend: " + failure);
    co_return;
  }
  boost::system::error_code ec;
  auto v = json::parse(res->body, ec);
  if (ec) LOG_ERROR(helpers_log(), "Error parsing response JSON: %s", ec.message());
  // Only a body that is the JSON value true counts as accepted; the HTTP status is not consulted,
  // and an object such as {"ok": true} is logged as not sent.
  if (!ec && v.is_bool() && v.get_bool()) LOG_INFO(helpers_log(), "Sent bootnotification...");
  else LOG_INFO(helpers_log(), "Could not send bootnotification...");
}

}  // namespace ocpp_cs
