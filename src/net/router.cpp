#include "net/router.hpp"
#include "net/loggers.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/logging.hpp"
#include "base/text_form.hpp"
#include "base/utf8.hpp"
#include "net/overload.hpp"
#include "net/coro.hpp"

namespace net {

namespace {

namespace json = boost::json;

// Splits "/a/b/" into {"a", "b", ""}: a trailing slash is a segment of its own, so
// "/x/" and "/x" stay different routes.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> pct_decode(std::string_view s, bool plus_as_space = false) {
  auto r = boost::urls::make_pct_string_view(s);
  if (!r) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  return r->decode(opts);
}

bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

std::optional<long long> parse_integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

ParamType param_type(const Route& r, std::string_view name) {
  for (const auto& p : r.params)
    if (p.name == name) return p.type;
  return ParamType::string;
}

json::object detail(std::string_view text) { return json::object{{"detail", text}}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A body is JSON when it says so, or says nothing (the Python web frameworks' rule). A page in
// a browser can send text/plain or a form to the loopback API without asking first; such a body
// is never read as a command.
bool declares_json(const Request& req) {
  const auto header = req.header("Content-Type");
  if (!header) return true;
  const std::string_view value = *header;
  const auto type = trim(value.substr(0, value.find(';')));
  if (type.empty()) return true;
  constexpr std::string_view app = "application/";
  if (type.size() <= app.size() || !iequals(type.substr(0, app.size()), app)) return false;
  const auto sub = type.substr(app.size());
  return iequals(sub, "json") || (sub.size() >= 5 && iequals(sub.substr(sub.size() - 5), "+json"));
}

// A body that is not JSON reaches the route's reader as the text it is, as those frameworks hand
// it to validation; every record and mapping refuses it. A reader that would take text refuses it
// all the same: no command runs from a body that was not declared JSON.
json::array refuse_undeclared_body(const Route& r, const std::string& body) {
  if (r.body_reader) {
    try {
      (void)r.body_reader(json::string(body));
    } catch (const RequestValidationError& e) {
      return e.items();
    }
  }
  return json::array{json::object{{"loc", json::array{"body"}},
                                  {"msg", "Input should be a valid dictionary or object to extract fields from"},
                                  {"type", "model_attributes_type"}}};
}

// The API's own origin is the address the client reached it by: the Host header after
// "http://" or "https://".
bool is_own_origin(const Request& req, std::string_view origin) {
  const auto host = req.header("Host");
  if (!host || host->empty()) return false;
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.size() == scheme.size() + host->size() && iequals(origin.substr(0, scheme.size()), scheme) &&
        iequals(origin.substr(scheme.size()), *host))
      return true;
  return false;
}

// The host of "scheme://host[:port]", without the brackets of an IPv6 address.
std::string_view origin_host(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme_end + 3);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// Whether a page that names this host may be the API's own. A name can be made to resolve to this
// host by whoever owns it (DNS rebinding), and its page then sends matching Host and Origin
// headers; an address cannot be, and the names the operator listed are the operator's.
bool is_trusted_own_host(const Router& router, std::string_view host) {
  if (host.empty()) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (iequals(host, "localhost")) return true;
  for (const auto& name : router.own_host_names())
    if (iequals(host, name)) return true;
  return false;
}

bool is_allowed_origin(const Router& router, std::string_view origin) {
  for (std::string_view allowed : router.allowed_origins()) {
    if (allowed.ends_with('/')) allowed.remove_suffix(1);  // browsers never send one
    if (iequals(origin, allowed)) return true;
  }
  return false;
}

Response internal_error(std::string_view what) {
  return Response::json_body(json::object{{"message", "Internal Server Error: " + std::string(what)}}, 500);
}

std::string title_case(std::string_view name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
      up = true;
    } else {
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
  }
  return out;
}

std::string operation_id(const Route& r) {
  std::string id;
  for (char c : r.method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  id += '_';
  for (char c : r.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

json::object json_content(json::value schema, std::string_view media_type = "application/json") {
  return json::object{{media_type, json::object{{"schema", std::move(schema)}}}};
}

}  // namespace

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

const std::string& Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  throw std::out_of_range("no path parameter " + std::string(name));
}

long long Request::path_param_int(std::string_view name) const {
  if (auto v = parse_integer(path_param(name))) return *v;
  throw std::invalid_argument("path parameter " + std::string(name) + " is not an integer");
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

RequestValidationError::RequestValidationError(json::array items)
    : std::runtime_error("request validation failed"), items_(std::move(items)) {}

RequestValidationError::RequestValidationError(std::vector<json::value> loc, std::string msg, std::string type)
    : std::runtime_error(msg) {
  json::array l(loc.begin(), loc.end());
  items_.push_back(json::object{{"loc", std::move(l)}, {"msg", msg}, {"type", type}});
}

void Router::add_group(std::string tag, std::string_view prefix, std::vector<Route> routes) {
  if (std::find(tags_.begin(), tags_.end(), tag) == tags_.end()) tags_.push_back(tag);
  for (auto& r : routes) {
    if (r.tag.empty()) r.tag = tag;
    r.path = std::string(prefix) + r.path;
    add(std::move(r));
  }
}

void Router::add(Route route) {
  if (route.path.empty() || route.path.front() != '/')
    throw std::invalid_argument("route path must start with '/': " + route.path);
  if (!route.tag.empty() && std::find(tags_.begin(), tags_.end(), route.tag) == tags_.end())
    tags_.push_back(route.tag);
  routes_.push_back(std::move(route));
}

void Router::add_component_schema(std::string name, json::value schema) {
  components_[name] = std::move(schema);
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  const auto segs = split_path(raw_path);
  std::vector<std::optional<std::string>> decoded(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) decoded[i] = pct_decode(segs[i]);

  for (const auto& r : routes_) {
    const auto tpl = split_path(r.path);
    if (tpl.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < tpl.size(); ++i) {
      if (!decoded[i]) {
        ok = false;
      } else if (is_param(tpl[i])) {
        if (segs[i].empty()) ok = false;
        else params.emplace_back(std::string(tpl[i].substr(1, tpl[i].size() - 2)), *decoded[i]);
      } else {
        ok = tpl[i] == *decoded[i];
      }
    }
    if (!ok) continue;
    if (r.method == method) {
      m.kind = Match::found;
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    if (std::find(m.allow.begin(), m.allow.end(), r.method) == m.allow.end()) m.allow.push_back(r.method);
  }
  m.kind = m.allow.empty() ? Match::not_found : Match::method_not_allowed;
  return m;
}

json::object Router::openapi(std::string_view title, std::string_view version) const {
  json::object paths;
  bool any_validation = false;
  for (const auto& r : routes_) {
    if (!r.include_in_schema) continue;
    json::object op;
    if (!r.tag.empty()) op["tags"] = json::array{json::string(r.tag)};
    op["summary"] = r.summary.empty() ? title_case(operation_id(r)) : r.summary;
    op["operationId"] = operation_id(r);

    json::array parameters;
    for (const auto& seg : split_path(r.path)) {
      if (!is_param(seg)) continue;
      const std::string name(seg.substr(1, seg.size() - 2));
      const char* type = param_type(r, name) == ParamType::integer ? "integer" : "string";
      parameters.push_back(json::object{
          {"name", name}, {"in", "path"}, {"required", true},
          {"schema", json::object{{"type", type}, {"title", title_case(name)}}}});
    }
    const bool validates = !parameters.empty() || !r.body_schema.is_null();
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (!r.body_schema.is_null())
      op["requestBody"] = json::object{{"content", json_content(r.body_schema)}, {"required", r.body_required}};

    json::object responses;
    responses["200"] = json::object{
        {"description", "Successful Response"},
        {"content", json_content(r.response_schema.is_null() ? json::value(json::object{}) : r.response_schema,
                                 r.response_media_type)}};
    if (validates) {
      any_validation = true;
      responses["422"] = json::object{
          {"description", "Validation Error"},
          {"content", json_content(json::object{{"$ref", "#/components/schemas/HTTPValidationError"}})}};
    }
    if (!api_token_.empty()) {
      if (r.needs_token) {
        responses["401"] = json::object{{"description", "Missing or wrong API token"}};
        op["security"] = json::array{json::object{{"bearerAuth", json::array{}}}};
      } else {
        op["security"] = json::array{};
      }
    }
    op["responses"] = std::move(responses);

    std::string method;
    for (char c : r.method) method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& entry = paths[r.path];
    if (entry.is_null()) entry = json::object{};
    entry.as_object()[method] = std::move(op);
  }

  json::object schemas = components_;
  if (any_validation) {
    schemas["ValidationError"] = json::parse(R"({"title":"ValidationError","type":"object",
      "required":["loc","msg","type"],
      "properties":{"loc":{"title":"Location","type":"array",
                           "items":{"anyOf":[{"type":"string"},{"type":"integer"}]}},
                    "msg":{"title":"Message","type":"string"},
                    "type":{"title":"Error Type","type":"string"}}})");
    schemas["HTTPValidationError"] = json::parse(R"({"title":"HTTPValidationError","type":"object",
      "properties":{"detail":{"title":"Detail","type":"array",
                              "items":{"$ref":"#/components/schemas/ValidationError"}}}})");
  }

  json::array tags;
  for (const auto& t : tags_) tags.push_back(json::object{{"name", t}});

  json::object doc;
  // 3.1: its schemas are JSON Schema 2020-12, which the models need (null as a type, keys
  // constrained by "propertyNames").
  doc["openapi"] = "3.1.0";
  doc["info"] = json::object{{"title", title}, {"version", version}};
  doc["paths"] = std::move(paths);
  json::object components;
  if (!schemas.empty()) components["schemas"] = std::move(schemas);
  if (!api_token_.empty())
    components["securitySchemes"] = json::object{{"bearerAuth", json::object{{"type", "http"}, {"scheme", "bearer"}}}};
  if (!components.empty()) doc["components"] = std::move(components);
  doc["tags"] = std::move(tags);
  return doc;
}

namespace {

// Path parameters, query and body checked against the route; every failure of the request is
// reported together, as one 422 answer.
void prepare_request(const Route& r, Request& req) {
  json::array problems;
  for (const auto& [name, value] : req.path_params) {
    if (param_type(r, name) == ParamType::integer && !parse_integer(value))
      problems.push_back(json::object{
          {"loc", json::array{"path", json::string(name)}},
          {"msg", "Input should be a valid integer, unable to parse string as an integer"},
          {"type", "int_parsing"}});
  }

  const bool wants_body = !r.body_schema.is_null() || r.body_reader;
  const bool json_body = declares_json(req);
  if (!req.body.empty() && json_body) {
    boost::system::error_code ec;
    json::stream_parser p;
    const auto used = p.write(req.body.data(), req.body.size(), ec);
    if (!ec) p.finish(ec);
    if (ec) {
      if (wants_body)
        problems.push_back(json::object{{"loc", json::array{"body", used}},
                                        {"msg", "JSON decode error"},
                                        {"type", "json_invalid"}});
    } else {
      req.json = p.release();
    }
  }
  if (wants_body && problems.empty()) {
    if (req.body.empty() || (json_body && req.json.is_null())) {
      if (r.body_required)
        problems.push_back(json::object{{"loc", json::array{"body"}}, {"msg", "Field required"}, {"type", "missing"}});
    } else if (!json_body) {
      for (auto& item : refuse_undeclared_body(r, req.body)) problems.push_back(std::move(item));
    } else if (r.body_reader) {
      try {
        req.model = r.body_reader(req.json);
      } catch (const RequestValidationError& e) {
        for (const auto& item : e.items()) problems.push_back(item);
      }
    }
  }
  if (!problems.empty()) throw RequestValidationError(std::move(problems));
}

}  // namespace

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& a : items) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// Compared as digests: the time taken says nothing about how much of the token was right, nor
// about its length.
bool carries_token(const Request& req, const std::string& token) {
  const auto given = req.header("Authorization");
  if (!given) return false;
  std::string_view v = *given;
  constexpr std::string_view scheme = "Bearer ";
  if (v.size() < scheme.size() || !iequals(v.substr(0, scheme.size()), scheme)) return false;
  v.remove_prefix(scheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), a.data());
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b.data());
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

boost::asio::awaitable<Response> route_request(const Router& router, Request& req, bool admitted = false) {
  auto m = router.match(req.method, req.path);
  if (m.kind == Router::Match::not_found) co_return Response::json_body(detail("Not Found"), 404);
  if (m.kind == Router::Match::method_not_allowed) {
    auto res = Response::json_body(detail("Method Not Allowed"), 405);
    res.headers.emplace_back("Allow", joined(m.allow));
    co_return res;
  }
  if (!admitted && !router.api_token().empty() && m.route->needs_token && !carries_token(req, router.api_token())) {
    if (std::size_t held; router.token_refusals().due(held))
      LOG_WARNING(api_log(), "Refused %s %s: missing or wrong API token (%d more since the last report)",
                  req.method, std::string(ocpp_cs::utf8::prefix(req.path, 256)), held);
    auto res = Response::json_body(detail("Not authenticated"), 401);
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    co_return res;
  }
  req.path_params = std::move(m.params);

  std::optional<json::array> invalid;
  std::string failure;
  try {
    if (!admitted && m.route->affinity && router.forwarder()) {
      if (auto key = m.route->affinity(req)) {
        auto elsewhere = co_await router.forwarder()(std::move(*key), req);
        if (elsewhere) co_return std::move(*elsewhere);
      }
    }
    prepare_request(*m.route, req);
    co_return co_await m.route->handler(req);
  } catch (const RequestValidationError& e) {
    invalid = e.items();
  } catch (const std::exception& e) {
    LOG_ERROR(api_log(), "Exception occured %s", ocpp_cs::log::current_exception_trace());
    failure = e.what();
  } catch (...) {
    LOG_ERROR(api_log(), "Exception occured %s", ocpp_cs::log::current_exception_trace());
    failure = "unknown error";
  }
  if (invalid) co_return Response::json_body(json::object{{"detail", std::move(*invalid)}}, 422);
  co_return internal_error(failure);
}

}  // namespace

boost::asio::awaitable<Response> answer_admitted(const Router& router, Request& req) {
  co_return co_await route_request(router, req, true);
}

boost::asio::awaitable<Response> dispatch(const Router& router, Request& req) {
  const auto origin = req.header("Origin");
  if (!origin) co_return co_await route_request(router, req);
  // Browsers name the page's origin on every request a page makes to another origin; the API
  // answers only the pages the operator allowed, so a web page cannot drive it through a browser
  // on the same host.
  const bool allowed = is_allowed_origin(router, *origin);
  const bool own = is_own_origin(req, *origin);
  if (own && is_trusted_own_host(router, origin_host(*origin))) co_return co_await route_request(router, req);
  if (own && !allowed) {
    LOG_WARNING(api_log(), "Refused %s %s: the API was reached by the host name %s, which is not "
                "one of its own", req.method, std::string(ocpp_cs::utf8::prefix(req.path, 256)),
                ocpp_cs::quote_text(ocpp_cs::utf8::prefix(origin_host(*origin), 256)));
    co_return Response::json_body(
        detail("Origin not allowed: a page is the API's own only at an IP address, localhost, OCPP_CS_HTTP_HOST or a "
               "host name in OCPP_CS_HTTP_ALLOWED_HOSTS; pages of other origins need OCPP_CS_HTTP_ALLOWED_ORIGINS"),
        403);
  }
  if (!allowed) {
    LOG_WARNING(api_log(), "Refused %s %s: origin %s is not allowed", req.method,
                std::string(ocpp_cs::utf8::prefix(req.path, 256)),
                ocpp_cs::quote_text(ocpp_cs::utf8::prefix(*origin, 256)));
    co_return Response::json_body(detail("Origin not allowed"), 403);
  }
  // A page of an allowed origin sees an answer only with CORS headers, and its browser asks
  // before sending JSON (the preflight).
  const std::string allowed_origin(*origin);
  Response res;
  if (req.method == "OPTIONS" && req.header("Access-Control-Request-Method")) {
    const auto m = router.match("OPTIONS", req.path);
    if (m.kind == Router::Match::method_not_allowed) {
      res = Response::raw_body("OK", "text/plain; charset=utf-8");
      res.headers.emplace_back("Access-Control-Allow-Methods", joined(m.allow));
      if (auto h = req.header("Access-Control-Request-Headers"))
        res.headers.emplace_back("Access-Control-Allow-Headers", std::string(*h));
      res.headers.emplace_back("Access-Control-Max-Age", "600");
    } else {
      res = co_await route_request(router, req);
    }
  } else {
    res = co_await route_request(router, req);
  }
  res.headers.emplace_back("Access-Control-Allow-Origin", allowed_origin);
  res.headers.emplace_back("Vary", "Origin");
  co_return res;
}

}  // namespace net
