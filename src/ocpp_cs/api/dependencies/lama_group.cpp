/*
 * Reads a LAMA group's secret from the request body and checks it against the group named in the
 * path. The check takes the secret back out of req.model, so the reader's result must be a
 * std::string there.
 */
#include "ocpp_cs/api/dependencies/lama_group.hpp"

#include "model/backend/lama/types.hpp"
#include "ocpp_cs/lama_groups.hpp"

namespace ocpp_cs::api {

namespace json = boost::json;

std::any read_group_secret(const json::value& body) {
  try {
    return model::from_json<model::backend::lama::LamaGroupType>(body).secret;
  } catch (const model::ReadError& e) {
    throw net::RequestValidationError(e.detail({"body"}));
  }
}

boost::asio::awaitable<std::optional<net::Response>> check_lama_group(LamaGroups& groups, const net::Request& req) {
  const std::string group_id = req.path_param("group_id");
  const auto* secret = std::any_cast<std::string>(&req.model);
  auto check = groups.check_secret(group_id, secret ? *secret : std::string());
  const auto result = co_await std::move(check);
  if (result == GroupCheck::unknown_group)
    co_return net::Response::json_body(json::object{{"detail", "Group ID '" + group_id + "' not found."}}, 404);
  // Without a readable secret the request is refused whatever the check returned; an unknown group
  // has already been answered above.
  if (result == GroupCheck::wrong_secret || !secret)
    co_return net::Response::json_body(json::object{{"detail", "Invalid group secret for the specified group_id."}},
                                       403);
  co_return std::nullopt;
}

}  // namespace ocpp_cs::api
