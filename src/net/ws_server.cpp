#include "net/ws_server_impl.hpp"

namespace transport {

std::optional<std::string> HandshakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}


asio::awaitable<void> WsServer::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  ++connections;
  struct Count {
    Impl* i;
    ~Count() {
      --i->connections;
      i->connection_ended.cancel();
    }
  } count{this};
  auto conn = co_await open_connection(std::move(socket));
  if (!conn) co_return;
  if (stopped) {  // upgraded while the server was closing its connections
    try {
      co_await conn->close(1001, "");
    } catch (const std::exception&) {
    }
    co_return;
  }
  const auto listed = open.insert(open.end(), conn);
  struct Unlist {
    Impl* i;
    std::list<std::weak_ptr<WsConnectionBase>>::iterator pos;
    ~Unlist() { i->open.erase(pos); }
  } unlist{this, listed};

  conn->start_keepalive();
  try {
    co_await handler(conn);
  } catch (const std::exception& e) {
    LOG_ERROR(ocpp_cs::log::get("net.ws_server"), "Connection handler failed: %s", e.what());
  }
  conn->stop_keepalive();
  if (!conn->is_closed()) {
    try {
      co_await conn->close(1000, "");
    } catch (const std::exception&) {
      // broke while closing: it is over either way
    }
  }
}

// The handshake, in a frame of its own that is gone once the connection is open.
asio::awaitable<std::shared_ptr<WsConnectionBase>> WsServer::Impl::open_connection(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  HandshakeRequest hs;
  if (auto ep = socket.remote_endpoint(ec); !ec) hs.peer_ip = ep.address().to_string();
  if (auto config = tls) co_return co_await open_tls(std::move(socket), std::move(hs), std::move(config));
  co_return co_await upgrade(std::move(socket), std::move(hs), nullptr);
}

WsServer::WsServer(asio::any_io_executor ex, WsServerOptions options, HandshakeCheck check,
                   ConnectionHandler handler)
    : impl_(std::make_shared<Impl>(ex, std::move(options), std::move(check), std::move(handler))) {}

WsServer::~WsServer() { stop(); }

void WsServer::set_authenticator(Authenticate authenticate) { impl_->authenticate = std::move(authenticate); }

void WsServer::use_tls(const TlsFiles& files) { impl_->tls = std::make_shared<const ServerTls>(files); }

void WsServer::listen() {
  auto& a = impl_->acceptor;
  tcp::endpoint ep{asio::ip::make_address(impl_->options.host), impl_->options.port};
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
}

unsigned short WsServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> WsServer::run() {
  auto impl = impl_;
  auto& lg = ocpp_cs::log::get("net.ws_server");
  while (!impl->stopped && impl->acceptor.is_open()) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || impl->stopped) break;
      // Out of descriptors or a reset before accept: keep serving the others, and pause, since
      // the pending connection stays ready and an immediate retry would only spin.
      if (std::size_t held; impl->accept_failures.due(held))
        LOG_WARNING(lg, "Accepting a connection failed: %s (%d more since the last report)", ec.message(), held);
      asio::steady_timer t(impl->executor, accept_backoff(ec));
      co_await t.async_wait(use_tuple);
      continue;
    }
    if (impl->options.max_connections != 0 && impl->connections >= impl->options.max_connections) {
      if (std::size_t held; impl->refusals.due(held))
        LOG_WARNING(lg, "Connection limit of %d WebSocket connections reached: refusing new ones (%d more since the last report)",
                    impl->options.max_connections, held);
      impl->refuse(std::move(socket));
      continue;
    }
    ocpp_cs::spawn_detached(impl->executor, impl->serve(std::move(socket)), "serve_websocket_connection");
  }
}

void WsServer::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

namespace {
// The closing holds the connection: its handler may end, and drop it, before the closing does.
asio::awaitable<void> close_held(std::shared_ptr<WsConnectionBase> c, int code, std::string reason) {
  co_await c->close(code, std::move(reason));
}
}  // namespace

asio::awaitable<void> WsServer::close_all(std::chrono::milliseconds deadline, int code, std::string reason) {
  auto impl = impl_;
  stop();
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<WsConnectionBase>> closing;
  for (const auto& w : impl->open)
    if (auto c = w.lock()) closing.push_back(std::move(c));
  for (auto& c : closing)
    asio::co_spawn(impl->executor, close_held(c, code, reason), [](std::exception_ptr) {
      // a connection that broke while closing ends all the same
    });
  closing.clear();
  while (impl->connections > 0 && std::chrono::steady_clock::now() < until) {
    impl->connection_ended.expires_at(until);
    co_await impl->connection_ended.async_wait(use_tuple);
  }
  for (const auto& w : impl->open)
    if (auto c = w.lock()) c->abort();
}

std::size_t WsServer::open_connections() const { return impl_->connections; }

}  // namespace transport
