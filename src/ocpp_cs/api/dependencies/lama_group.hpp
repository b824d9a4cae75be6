#pragma once
// The check that guards every LAMA group request: the body carries the group's secret, the
// group exists, and the secret is the group's. It runs before the rest of the body is read, so a
// caller without the secret learns nothing about what the body should hold.
#include <boost/asio/awaitable.hpp>

#include <any>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "net/http_message.hpp"

namespace ocpp_cs {
class LamaGroups;
}

namespace ocpp_cs::api {

// Body reader of the group routes: only the text field `secret` (422 when missing or not text).
std::any read_group_secret(const boost::json::value& body);

// The answer that refuses the request: 404 for an unknown group, 403 for a wrong secret, each
// as {"detail": text}. Nothing when the request may go on. `req` must outlive the wait.
boost::asio::awaitable<std::optional<net::Response>> check_lama_group(LamaGroups& groups, const net::Request& req);

}  // namespace ocpp_cs::api
