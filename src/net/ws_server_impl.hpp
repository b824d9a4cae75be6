#pragma once
// What the WebSocket server's two halves share: the plain one with every Beast operation
// (ws_server.cpp) and the TLS one (ws_server_tls.cpp), which only opens the TLS session and hands
// the connection over as a ByteStream. Only those two files include this header.
#include "net/ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>

#include "net/byte_stream.hpp"
#include "net/overload.hpp"
#include "net/tls.hpp"
#include "base/task.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "net/coro.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the server does with any of its connections, plain or over TLS.
class WsConnectionBase : public WsConnection {
 public:
  // Cuts the connection off when its write has not completed within the send time-out; false
  // once nothing is being written, so the watch can let it go.
  virtual bool check_send(std::chrono::steady_clock::time_point now) = 0;
  virtual void start_keepalive() = 0;
  virtual void stop_keepalive() = 0;
  virtual void abort() = 0;
};

// Watches the writes in progress of all connections with one timer: a connection that writes
// is checked every quarter of the send time-out until its write completes, so an idle
// connection holds no timer for it and a send arms none.
class SendWatch : public std::enable_shared_from_this<SendWatch> {
 public:
  SendWatch(asio::any_io_executor ex, std::chrono::milliseconds send_timeout)
      : timer_(std::move(ex)), period_(std::max(std::chrono::milliseconds(1), send_timeout / 4)) {}

  void watch(std::weak_ptr<WsConnectionBase> c) {
    writing_.push_back(std::move(c));
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([w = weak_from_this()](boost::system::error_code) {
      if (auto s = w.lock()) s->sweep();
    });
  }
  void sweep() {
    armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(writing_, [now](const std::weak_ptr<WsConnectionBase>& w) {
      auto c = w.lock();
      return !c || !c->check_send(now);
    });
    if (!writing_.empty()) arm();
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  bool armed_ = false;
  std::vector<std::weak_ptr<WsConnectionBase>> writing_;
};

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(asio::any_io_executor ex, WsServerOptions o, HandshakeCheck c, ConnectionHandler h)
      : executor(ex), options(std::move(o)), check(std::move(c)), handler(std::move(h)), acceptor(ex) {}

  asio::any_io_executor executor;
  WsServerOptions options;
  HandshakeCheck check;
  ConnectionHandler handler;
  tcp::acceptor acceptor;
  std::size_t connections = 0;
  bool stopped = false;
  // The open connections, for a stop that closes them all; the steady timer wakes that stop
  // whenever one ends.
  std::list<std::weak_ptr<WsConnectionBase>> open;
  asio::steady_timer connection_ended{executor};
  Authenticate authenticate;
  std::shared_ptr<const ServerTls> tls;  // absent: plain ws
  std::shared_ptr<SendWatch> send_watch = std::make_shared<SendWatch>(executor, options.send_timeout);

  // One connection from accept to close: handshake, then its handling with the keep-alive beside it.
  // What stays allocated while the connection lasts is this frame: keep it small.
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<std::shared_ptr<WsConnectionBase>> open_connection(tcp::socket socket);
  asio::awaitable<std::shared_ptr<WsConnectionBase>> upgrade(ByteStream stream, HandshakeRequest hs,
                                                             std::shared_ptr<const void> keep);
  asio::awaitable<std::shared_ptr<WsConnectionBase>> open_tls(tcp::socket socket, HandshakeRequest hs,
                                                              std::shared_ptr<const ServerTls> config);

  RateLimitedLog accept_failures, refusals;
  std::size_t refusing = 0;
  // Refusals hold a descriptor for a moment each; beyond a few the socket is just closed.
  void refuse(tcp::socket socket) {
    ocpp_cs::metrics::increment(options.counters.too_many_connections);
    if (refusing >= 64) return;  // the socket closes as it goes out of scope
    ++refusing;
    asio::co_spawn(executor, refuse_unavailable(std::move(socket), "Too many connections. Try again later."),
                   [self = shared_from_this()](std::exception_ptr e) {
                     --self->refusing;
                     ocpp_cs::report_failure(e, "refuse_websocket_connection");
                   });
  }
  asio::awaitable<void> write_plain(ByteStream& stream, const PlainResponse& r);
};

}  // namespace net
