/*
 * Builds a Request from its received parts, splitting the target into a still encoded path and
 * decoded query pairs, or returns nothing if the target does not parse.
 */
#include "net/http_message.hpp"

#include <boost/url/parse.hpp>

namespace net {

std::optional<Request> make_request(std::string method, std::string target, HeaderList headers, std::string body) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // The result only refers to the text of req.target, so the target must be in its final place
  // before parsing.
  auto u = boost::urls::parse_origin_form(req.target);
  if (!u) return std::nullopt;
  req.path = std::string(u->encoded_path());
  for (auto p : u->params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

}  // namespace net
