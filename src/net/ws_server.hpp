#pragma once
// WebSocket server for charge points: plain HTTP answers before the upgrade, subprotocol choice,
// keep-alive pings. Beast stays inside the .cpp; the session layer sees ocpp::Connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/tls_files.hpp"
#include "ocpp/connection.hpp"

namespace prometheus {
class Counter;
}

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The HTTP request that opens a WebSocket, as the handshake check sees it.
struct HandshakeRequest {
  std::string target;   // request target as sent ("/ocpp/CP1?x=1")
  HeaderList headers;   // in the order received, names as sent
  std::string peer_ip;  // the socket's peer, without the port
  bool tls = false;     // the request came over TLS
  // The subject common name of the client certificate that the TLS handshake verified.
  std::optional<std::string> client_certificate_cn;
  // When the handshake's time limit ends: the authentication step gives up by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// A plain HTTP answer that replaces the WebSocket handshake.
struct PlainResponse {
  int status = 400;
  std::string reason;
  HeaderList headers;  // in this order
  std::string body;
};

// An open WebSocket of a charge point.
class WsConnection : public ocpp::Connection {
 public:
  // The subprotocol agreed in the handshake; empty when none was.
  virtual const std::string& subprotocol() const = 0;
  virtual const HandshakeRequest& handshake() const = 0;
  // Drops the opening request (handshake() is empty afterwards; request_path() stays): once the
  // charge point is admitted it is only memory held for hours.
  virtual void forget_handshake() = 0;
  // The peer's address as the socket sees it.
  virtual std::string remote_address() const = 0;
};

// Where the server counts the connection attempts it ends itself, before any check of its owner's
// has seen them. The counters are the owner's; one not given counts nothing.
struct WsServerCounters {
  prometheus::Counter* too_many_connections = nullptr;  // over the connection cap: 503 before the upgrade
  prometheus::Counter* upgrade_failed = nullptr;        // the opening request or the upgrade did not complete
  prometheus::Counter* tls_failed = nullptr;            // the TLS handshake failed
};

struct WsServerOptions {
  std::string host = "0.0.0.0";
  unsigned short port = 9000;
  std::vector<std::string> subprotocols{"ocpp1.6"};
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{60000};
  std::chrono::milliseconds handshake_timeout{30000};
  // A send that has not completed by then (the peer stopped reading) ends the connection.
  std::chrono::milliseconds send_timeout{30000};
  // Connections served at once; more are answered 503 before the upgrade. 0: no cap.
  std::size_t max_connections = 0;
  std::size_t max_message_size = 1 << 20;
  WsServerCounters counters;
};

class WsServer {
 public:
  // Runs before the WebSocket handshake; an answer replaces the handshake and ends the connection.
  using HandshakeCheck = std::function<std::optional<PlainResponse>(const HandshakeRequest&)>;
  // Runs for each opened connection; the connection ends when it returns.
  using ConnectionHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConnection>)>;
  // Runs after the check, may wait (a stored password, a slowed-down refusal); an answer
  // replaces the handshake.
  using Authenticate =
      std::function<boost::asio::awaitable<std::optional<PlainResponse>>(const HandshakeRequest&)>;

  WsServer(boost::asio::any_io_executor ex, WsServerOptions options, HandshakeCheck check,
           ConnectionHandler handler);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  void set_authenticator(Authenticate authenticate);
  // Serves wss with these files from now on: connections opened later use them, open ones keep
  // what they were opened with. Throws (and keeps what was in use) when the files cannot be used.
  void use_tls(const TlsFiles& files);

  // Binds and listens; throws when the address cannot be used.
  void listen();
  unsigned short port() const;  // the bound port (useful with port 0)
  // Accepts connections until stop(); each connection runs as its own task.
  boost::asio::awaitable<void> run();
  void stop();
  // Stops accepting, closes every open connection with the given code and waits until their
  // handlers have returned (their closing steps included), at most `deadline`; connections still
  // open then are cut off.
  boost::asio::awaitable<void> close_all(std::chrono::milliseconds deadline, int code, std::string reason);
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
