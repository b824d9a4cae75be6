#pragma once
// The route table of the control API. Every route is declared once; the same declaration drives
// matching, request checks and the OpenAPI description.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "net/overload.hpp"

namespace net {

enum class ParamType { string, integer };

struct PathParam {
  std::string name{};
  ParamType type = ParamType::string;
};

struct Route {
  std::string method{};     // upper case: "GET", "POST", ...
  std::string path{};       // template; "{name}" stands for one whole segment: "/reset/{infra_id}"
  std::string summary{};
  std::string tag{};        // set by Router::add_group when left empty
  // Declared types of path parameters; parameters not listed are text.
  std::vector<PathParam> params{};
  // JSON schema of the request body (often {"$ref": "#/components/schemas/X"}); null: no body.
  boost::json::value body_schema{};
  BodyReader body_reader{}; // runs on the parsed body before the handler; may be empty
  bool body_required = true;
  boost::json::value response_schema{};  // JSON schema of the 200 answer; null: any JSON
  std::string response_media_type = "application/json";  // of the 200 answer, for the description
  bool include_in_schema = true;
  // Whether the API token (when one is set) is required; the liveness check and the
  // documentation pages are open.
  bool needs_token = true;
  // What the request acts on, when one node of several serves it best (the node that holds the
  // charge point): a key for the router's forwarder; nothing: any node answers.
  std::function<std::optional<std::string>(const Request&)> affinity{};
  Handler handler{};
};

// Answers a request elsewhere when what its affinity key names is served by another node; nothing:
// this node answers.
using Forwarder = std::function<boost::asio::awaitable<std::optional<Response>>(std::string key, Request&)>;

class Router {
 public:
  // Adds routes under one tag; the path prefix goes before each route's path. Tags keep the order
  // of their first group.
  void add_group(std::string tag, std::string_view prefix, std::vector<Route> routes);
  void add(Route route);

  // A named schema for "#/components/schemas/<name>" (a later one of the same name replaces it).
  void add_component_schema(std::string name, boost::json::value schema);

  struct Match {
    enum Kind { found, not_found, method_not_allowed } kind = not_found;
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // decoded
    std::vector<std::string> allow;                            // for method_not_allowed
  };
  // `raw_path` is the still percent-encoded path of the request target.
  Match match(std::string_view method, std::string_view raw_path) const;

  // The OpenAPI 3.0 description of the routes.
  boost::json::object openapi(std::string_view title, std::string_view version) const;

  const std::vector<Route>& routes() const { return routes_; }

  // Origins (as "https://host[:port]") whose pages may call the API besides its own origin; a
  // request with any other Origin header is refused with 403.
  void set_allowed_origins(std::vector<std::string> origins) { allowed_origins_ = std::move(origins); }
  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }

  // Host names by which a page may be the API's own besides IP addresses and "localhost": a page
  // at any other name may be an attacker's whose name now resolves to this host.
  void set_own_host_names(std::vector<std::string> names) { own_host_names_ = std::move(names); }
  const std::vector<std::string>& own_host_names() const { return own_host_names_; }

  // When set, every route that needs the token answers 401 unless the request carries
  // "Authorization: Bearer <token>"; the OpenAPI description then declares the scheme.
  void set_api_token(std::string token) { api_token_ = std::move(token); }
  const std::string& api_token() const { return api_token_; }

  // Consulted for every route with an affinity (requests not already admitted elsewhere, see
  // answer_admitted), after the token check and before the body is read.
  void set_forwarder(Forwarder forwarder) { forwarder_ = std::move(forwarder); }
  const Forwarder& forwarder() const { return forwarder_; }

  // Refusals for a missing or wrong token are logged at a bounded rate.
  RateLimitedLog& token_refusals() const { return token_refusals_; }

 private:
  std::vector<Route> routes_;
  std::vector<std::string> allowed_origins_;
  std::vector<std::string> own_host_names_;
  std::string api_token_;
  Forwarder forwarder_;
  mutable RateLimitedLog token_refusals_;
  std::vector<std::string> tags_;
  boost::json::object components_;
};

// Answers a request through the router: 403 for an Origin that is neither the API's own nor
// allowed (an allowed one gets the CORS headers and preflight answers browsers need), 404, 405, 422 for bodies and parameters that do not fit (a body is read as JSON only
// without a Content-Type or with a JSON one), 500 {"message": "Internal Server Error: ..."} for
// any other failure of the handler.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& req);

// Answers a request that whoever hands it over has admitted already (API token, origin, where it
// is answered): only the route's own checks and its handler.
boost::asio::awaitable<Response> answer_admitted(const Router& router, Request& req);

}  // namespace net
