#pragma once
// Acceptance and bookkeeping of charge point connections: the handshake check, admission, the
// double-connection rule, the receive loop and the disconnection.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "net/ws_server.hpp"
#include "ocpp_cs/cp/services.hpp"

namespace ocpp_cs {

class ChargePoint;
class ServiceMetrics;

// Runs before the WebSocket handshake; an answer replaces it. A refusal is counted into `metrics`.
std::optional<net::PlainResponse> check_handshake(ServiceMetrics& metrics, const net::HandshakeRequest& request);

// The whole life of an opened connection; its session works with `services`.
boost::asio::awaitable<void> on_connect(std::shared_ptr<const SessionServices> services,
                                        std::shared_ptr<net::WsConnection> connection);

// A connection's handling that ended in an error of its own, logged once by the connection
// handler like any unexpected one: what it was and its trace.
struct ConnectionFailure {
  std::string what;
  std::string trace;
};

// An admitted session's receive loop to its end, then its removal. After an invalid request the
// connection is closed and the session ends like a closed one; the answer then tells the failure.
boost::asio::awaitable<std::optional<ConnectionFailure>> run_session(std::shared_ptr<ChargePoint> cp);

// Closes a connection with 1000; `ocpp_id` only names it in the log.
boost::asio::awaitable<void> close_connection(ocpp::Connection& connection,
                                              std::optional<std::string> ocpp_id = std::nullopt);


// The OCPP id in a request target: the text after its last "/", unchanged.
std::string ocpp_id_from_path(const std::string& target);

// Control characters (NUL and the C1 range included) in an OCPP id.
bool has_control_characters(std::string_view ocpp_id);
// An id the handshake lets through: valid UTF-8 without control characters.
bool is_acceptable_ocpp_id(std::string_view ocpp_id);

}  // namespace ocpp_cs
