#pragma once
// One charge point's WebSocket as the OCPP-J layer sees it: whole text messages in and out.
#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <string>

namespace ocpp {

// The connection ended while an operation used it; its text is the closing reason.
struct ConnectionClosedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a read brought: the next text message or, once the connection has ended, its closing
// reason (e.g. "received 1000 (OK); then sent 1000 (OK)"). A connection ends in every session,
// so the end is a value, not an exception.
struct Received {
  std::string text;
  bool closed = false;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The next text message, or the end of the connection.
  virtual boost::asio::awaitable<Received> recv() = 0;

  // Sends one text message; false when the connection has ended (close_reason() says how).
  virtual boost::asio::awaitable<bool> send(std::string text) = 0;

  // How the connection ended; empty while it is open.
  virtual std::string close_reason() const = 0;

  // Closes with the given code and reason; returns when the closing handshake is over.
  // Throws ConnectionClosedError when the connection broke meanwhile.
  virtual boost::asio::awaitable<void> close(int code = 1000, std::string reason = {}) = 0;

  virtual bool is_closed() const = 0;

  // The request target of the WebSocket handshake ("/ocpp/CP1?x=1").
  virtual const std::string& request_path() const = 0;
};

}  // namespace ocpp
