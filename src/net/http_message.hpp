#pragma once
// The request and response of the control API as endpoints see them, free of the HTTP library.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Header fields in arrival order; names compare without regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (any letter case), or nothing.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;                                     // "GET", "POST", ...
  std::string target;                                     // raw request target, as received
  std::string path;                                       // raw (still encoded) path of the target
  std::vector<std::pair<std::string, std::string>> path_params;  // decoded, in template order
  std::vector<std::pair<std::string, std::string>> query;        // decoded, in target order
  HeaderList headers;
  std::string body;                                       // raw body text
  boost::json::value json;                                // parsed body; null without a body
  std::any model;                                         // what the route's body reader made
  // Handed over by a peer that admitted it already (see answer_admitted); what that means for the
  // answer is the handlers' business.
  bool forwarded = false;

  // Path parameter by name; throws std::out_of_range for a name the route does not declare.
  const std::string& path_param(std::string_view name) const;
  // A path parameter declared as integer, already checked by the router.
  long long path_param_int(std::string_view name) const;
  std::optional<std::string_view> query_param(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// The request from its parts as they arrived; nothing when the target is not a path with an
// optional query (the server answers 400). The fuzz harness of the API builds its requests here
// too, so it sees them exactly as the server hands them to the router.
std::optional<Request> make_request(std::string method, std::string target, HeaderList headers, std::string body);

struct Response {
  unsigned status = 200;
  boost::json::value json{};           // written as compact JSON unless `raw` is set
  std::optional<std::string> raw{};    // body sent as it stands, with `content_type`
  std::string content_type = "application/json";
  HeaderList headers{};                // extra fields

  static Response json_body(boost::json::value v, unsigned status = 200) {
    Response r;
    r.status = status;
    r.json = std::move(v);
    return r;
  }
  static Response raw_body(std::string body, std::string content_type, unsigned status = 200) {
    Response r;
    r.status = status;
    r.raw = std::move(body);
    r.content_type = std::move(content_type);
    return r;
  }
};

// A request that does not fit its route: answered with status 422 and {"detail": items}.
// Each item is an object with "loc" (array), "msg" and "type".
struct RequestValidationError : std::runtime_error {
  explicit RequestValidationError(boost::json::array items);
  // One item; `loc` such as {"body", "connector_id"}.
  RequestValidationError(std::vector<boost::json::value> loc, std::string msg, std::string type);
  const boost::json::array& items() const { return items_; }

 private:
  boost::json::array items_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Reads the parsed JSON body into the route's own record (stored in Request::model).
// Throws RequestValidationError when the body does not fit.
using BodyReader = std::function<std::any(const boost::json::value& body)>;

}  // namespace net
