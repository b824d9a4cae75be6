#pragma once
// The double-connection rule: a charge point connects again while its session is still
// registered, on this node or (asked through the cluster) on the node that holds it.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace ocpp_cs {

struct SessionServices;

// Decides, under the registry's lock, whether a second connection of `infra_id` is rejected: a
// session silent for the reconnect threshold is closed and makes way, a live one stays.
boost::asio::awaitable<bool> handle_double_connection(const SessionServices& services, const std::string& infra_id);

}  // namespace ocpp_cs
