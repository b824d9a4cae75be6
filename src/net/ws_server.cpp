// The WebSocket server: the handshake, the connections and every Beast operation they use, over
// one stream type for plain and TLS connections alike.
#include "net/ws_server_impl.hpp"
#include "net/loggers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>

#include "base/async_mutex.hpp"

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ocpp::ConnectionClosedError;

namespace {
std::string close_code_text(std::uint16_t code) {
  switch (code) {
    case 1000: return "OK";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported type";
    case 1005: return "no status received [internal]";
    case 1006: return "connection closed abnormally [internal]";
    case 1007: return "invalid data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "extension required";
    case 1011: return "unexpected error";
    default: return "unknown";
  }
}

std::string describe_close(std::optional<websocket::close_reason> received,
                           std::optional<websocket::close_reason> sent) {
  auto one = [](const websocket::close_reason& r) {
    std::string s = std::to_string(r.code) + " (" + close_code_text(r.code) + ")";
    if (!r.reason.empty()) s += " " + std::string(r.reason.c_str());
    return s;
  };
  if (received && sent) return "received " + one(*received) + "; then sent " + one(*sent);
  if (received) return "received " + one(*received) + "; no close frame sent";
  if (sent) return "sent " + one(*sent) + "; no close frame received";
  return "no close frame received or sent";
}


}  // namespace

// The end of a WebSocket's TCP connection, or of its TLS session and then the connection.
void async_teardown(beast::role_type role, ByteStream& stream, ByteStream::DoneHandler handler) {
  if (auto* layer = stream.layer()) return layer->teardown(role, std::move(handler));
  auto& socket = stream.next_layer();
  // (Beast posts the teardown's end, which the erased handler's own executor cannot take.)
  websocket::async_teardown(role, socket, asio::bind_executor(socket.get_executor(), std::move(handler)));
}

// Room for the usual request in one read: a Heartbeat, a StatusNotification, a MeterValues with a
// few sampled values. The bytes an idle connection's read waits with: a longer message costs a
// second read, a larger room costs every idle connection.
constexpr std::size_t kFirstReadBytes = 640;

class WsConnectionImpl final : public WsConnectionBase, public std::enable_shared_from_this<WsConnectionImpl> {
 public:
  // `tls` keeps the TLS configuration the connection was opened with, whatever is loaded later.
  WsConnectionImpl(ByteStream next, HandshakeRequest hs, std::string subprotocol, const WsServerOptions& opt,
                   std::shared_ptr<const void> tls, std::shared_ptr<SendWatch> send_watch)
      : ws_(std::move(next)), target_(hs.target), hs_(std::make_unique<HandshakeRequest>(std::move(hs))),
        subprotocol_(std::move(subprotocol)),
        ping_interval_(opt.ping_interval), ping_timeout_(opt.ping_timeout), send_timeout_(opt.send_timeout),
        ping_timer_(ws_.get_executor()), tls_(std::move(tls)), send_watch_(std::move(send_watch)) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  websocket::stream<ByteStream>& ws() { return ws_; }

  // An idle connection waits for the next message with a few bytes of its own: reading into a
  // growable text would prepare a whole TCP frame's worth of it for every idle charge point.
  // Most messages fit these bytes; a longer one goes on into the returned text.
  asio::awaitable<ocpp::Received> recv() override {
    for (;;) {
      if (closed_) co_return ocpp::Received{close_text(), true};
      char first[kFirstReadBytes];
      auto [ec, n] = co_await with_slot(read_stop_.slot(), ws_.async_read_some(asio::buffer(first), deferred_tuple));
      std::string msg;
      if (!ec && !ws_.is_message_done()) {
        // Room for the rest of the frame at once (the usual message is one frame).
        msg.reserve(n + ws_.read_size_hint(4096));
        msg.append(first, n);
        auto into = asio::dynamic_buffer(msg);
        std::tie(ec, n) = co_await with_slot(read_stop_.slot(), ws_.async_read(into, deferred_tuple));
      } else {
        msg.assign(first, n);
      }
      if (ec) {
        mark_closed(ec);
        co_return ocpp::Received{close_text(), true};
      }
      if (!ws_.got_text()) continue;  // OCPP-J speaks text frames only
      co_return ocpp::Received{std::move(msg)};
    }
  }

  asio::awaitable<bool> send(std::string text) override {
    if (closed_ || closing_) co_return false;
    // A peer that stops reading fills its window and the write never completes: the send watch
    // cuts it off, which also ends the receive loop. Sends go out one at a time in call order,
    // so the one writing is the oldest: its start (waiting for an earlier send included) is the
    // only one the send watch has to know.
    const auto started = std::chrono::steady_clock::now();
    auto guard = write_lock_.try_lock();
    if (!guard) guard = co_await write_lock_.lock();
    if (closed_ || closing_ || send_timed_out_) co_return false;
    writing_since_ = started;
    if (!watched_) {
      watched_ = true;
      send_watch_->watch(weak_from_this());
    }
    ws_.text(true);
    auto [ec, n] = co_await with_slot(write_stop_.slot(), ws_.async_write(asio::buffer(text), deferred_tuple));
    writing_since_ = {};
    if (ec) {
      mark_closed(ec);
      co_return false;
    }
    co_return true;
  }

  std::string close_reason() const override { return is_closed() ? close_text() : std::string(); }

  asio::awaitable<void> close(int code, std::string reason) override {
    if (closed_ || closing_) co_return;
    closing_ = true;
    closing_frames().sent = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // With a control callback set, a read that starts on a buffered control frame (the peer's
    // close frame among them) yields once while holding the stream's read lock; when the close
    // frame's write finishes meanwhile, the read and the closing handshake each wait for the
    // other's lock for ever. Pongs no longer matter once closing.
    ws_.control_callback();
    boost::system::error_code ec;
    // Bound the closing handshake: a peer that never answers the close frame is cut off.
    asio::steady_timer guard(ws_.get_executor(), std::chrono::seconds(10));
    guard.async_wait([self = weak_from_this()](boost::system::error_code e) {
      if (e) return;
      if (auto s = self.lock()) s->abort();
    });
    std::tie(ec) = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                            asio::bind_cancellation_slot(close_stop_.slot(), use_tuple));
    guard.cancel();
    const bool broke = ec && ec != websocket::error::closed;
    mark_closed(ec);
    if (broke) throw ConnectionClosedError(close_text());
  }

  bool is_closed() const override { return closed_ || closing_; }
  const std::string& request_path() const override { return target_; }
  const std::string& subprotocol() const override { return subprotocol_; }
  const HandshakeRequest& handshake() const override {
    static const HandshakeRequest forgotten;
    return hs_ ? *hs_ : forgotten;
  }
  void forget_handshake() override { hs_.reset(); }
  std::string remote_address() const override { return remote_; }

  // Keep-alive: a ping every interval; no pong within the time-out ends the connection. Started
  // beside the connection's handling and stopped when it ends: the connection can be over long
  // before (a missed pong) while its closing steps still run. Driven by the connection's timer
  // alone, so that an idle connection holds no coroutine for it.
  void start_keepalive() override {
    if (is_closed()) return;  // (a closing connection has to keep the control callback unset, see close())
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_seen_ = true;
        ping_timer_.cancel();
      }
    });
    await_ping_due();
  }

  void stop_keepalive() override {
    keepalive_stopped_ = true;
    ping_timer_.cancel();
    ws_.control_callback();
  }

  void abort() override {
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // Closing the socket ends what waits on it; an operation parked inside the stream, waiting
    // for another's lock, is ended by cancelling it, once the socket's failures have been seen.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      for (auto* stop : {&self->read_stop_, &self->write_stop_, &self->close_stop_, &self->ping_stop_})
        stop->emit(asio::cancellation_type::terminal);
    });
  }

 private:
  void mark_closed(boost::system::error_code ec) {
    if (closed_) return;
    closed_ = true;
    if (ec == websocket::error::closed || !ec) closing_frames().received = ws_.reason();
    ping_timer_.cancel();
  }

  bool keeps_alive() const { return !keepalive_stopped_ && !is_closed(); }

  void await_ping_due() {
    ping_timer_.expires_after(ping_interval_);
    // (A pong nobody asked for cancels this wait too: the ping then just comes early.)
    ping_timer_.async_wait([self = weak_from_this()](boost::system::error_code) {
      if (auto s = self.lock(); s && s->keeps_alive()) s->ping();
    });
  }

  void ping() {
    pong_seen_ = false;
    // The time-out runs from the moment the ping is due, not from when it is written: the
    // ping waits behind a blocked write when the peer stops reading.
    ping_timer_.expires_after(ping_timeout_);
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      ws_.async_ping({}, asio::bind_cancellation_slot(ping_stop_.slot(), [self = shared_from_this()](boost::system::error_code) {
                       self->ping_in_flight_ = false;
                     }));
    }
    await_pong();
  }

  // The pong cancels the wait; so does the end of the connection or of the keep-alive.
  void await_pong() {
    ping_timer_.async_wait([self = weak_from_this()](boost::system::error_code e) {
      auto s = self.lock();
      if (!s || !s->keeps_alive()) return;
      if (s->pong_seen_) return s->await_ping_due();
      if (e) return s->await_pong();  // cancelled for nothing: the time-out still stands
      s->closing_frames().sent = websocket::close_reason(websocket::close_code::internal_error, "keepalive ping timeout");
      s->timed_out_ = true;
      s->abort();
    });
  }

  bool check_send(std::chrono::steady_clock::time_point now) override {
    const bool writing = writing_since_ != std::chrono::steady_clock::time_point{} && !send_timed_out_;
    if (writing && now - writing_since_ < send_timeout_) return true;
    watched_ = false;
    if (writing) {
      send_timed_out_ = true;
      abort();
    }
    return false;
  }

  std::string close_text() const {
    if (timed_out_) return "sent 1011 (unexpected error) keepalive ping timeout; no close frame received";
    if (send_timed_out_)
      return "send not completed within " + std::to_string(send_timeout_.count()) + " ms; no close frame received";
    std::optional<websocket::close_reason> r, s;
    if (frames_) {
      if (const auto& got = frames_->received; got && got->code != websocket::close_code::none) r = got;
      if (frames_->sent) s = frames_->sent;
    }
    if (r && !s && ws_.is_open() == false) s = r;  // the server echoes the peer's close frame
    return describe_close(r, s);
  }

  websocket::stream<ByteStream> ws_;
  std::string target_;
  std::unique_ptr<HandshakeRequest> hs_;  // until forget_handshake()
  std::string subprotocol_;
  std::string remote_;
  std::chrono::milliseconds ping_interval_, ping_timeout_, send_timeout_;
  asio::steady_timer ping_timer_;
  ocpp_cs::AsyncMutex write_lock_;
  // The close frames exchanged, kept apart: each holds room for a 123-byte reason, which an
  // open connection has no use for.
  struct CloseFrames {
    std::optional<websocket::close_reason> received, sent;
  };
  CloseFrames& closing_frames() {
    if (!frames_) frames_ = std::make_unique<CloseFrames>();
    return *frames_;
  }
  std::unique_ptr<CloseFrames> frames_;
  bool closed_ = false, closing_ = false, pong_seen_ = false, timed_out_ = false, send_timed_out_ = false;
  bool ping_in_flight_ = false, keepalive_stopped_ = false;
  std::shared_ptr<const void> tls_;
  asio::cancellation_signal read_stop_, write_stop_, close_stop_, ping_stop_;
  std::chrono::steady_clock::time_point writing_since_{};
  std::shared_ptr<SendWatch> send_watch_;
  bool watched_ = false;
};

asio::awaitable<void> WsServer::Impl::write_plain(ByteStream& stream, const PlainResponse& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  res.reason(r.reason);
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  // The connection ends after this answer, but a "Connection: Upgrade" of the answer (426) must
  // still reach the client: both tokens go into the one header.
  if (const auto given = res[http::field::connection]; given.empty()) res.set(http::field::connection, "close");
  else res.set(http::field::connection, std::string(given) + ", close");
  res.body() = r.body;
  res.prepare_payload();
  co_await http::async_write(stream, res, use_tuple);
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
}

// The handshake runs in its own frame so that its buffers and the request's header fields are
// gone before the connection settles in for hours.
asio::awaitable<std::shared_ptr<WsConnectionBase>> WsServer::Impl::upgrade(ByteStream socket, HandshakeRequest hs,
                                                                           std::shared_ptr<const void> keep) {
  auto& lg = ws_server_log();

  // The opening HTTP request, read under its own time limit.
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  {
    asio::steady_timer timer(executor, options.handshake_timeout);
    timer.async_wait([&socket](boost::system::error_code ec) {
      if (!ec) beast::get_lowest_layer(socket).close(ec);
    });
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    timer.cancel();
    if (ec) {
      ocpp_cs::metrics::increment(options.counters.upgrade_failed);
      co_return nullptr;
    }
  }
  auto req = parser.release();
  hs.target = std::string(req.target());
  for (const auto& f : req) hs.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  if (check) {
    if (auto answer = check(hs)) {
      co_await write_plain(socket, *answer);
      co_return nullptr;
    }
  }
  if (authenticate) {
    // Checking credentials is part of the handshake and within its time limit: a client held by a
    // slow or flooded check is let go rather than kept waiting for it.
    hs.deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
    asio::steady_timer timer(executor, options.handshake_timeout);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([&socket, expired](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      beast::get_lowest_layer(socket).close(ec);
    });
    auto answer = co_await authenticate(hs);
    timer.cancel();
    if (*expired) {
      ocpp_cs::metrics::increment(options.counters.upgrade_failed);
      co_return nullptr;
    }
    if (answer) {
      co_await write_plain(socket, *answer);
      co_return nullptr;
    }
  }
  // The connection keeps its opening request for hours: without the credentials it was let in by.
  std::erase_if(hs.headers, [](const auto& h) {
    return iequals(h.first, "Authorization") || iequals(h.first, "Proxy-Authorization");
  });

  // Subprotocol: the first one the client offers that the server speaks.
  std::string chosen;
  if (auto offered = hs.header("Sec-WebSocket-Protocol")) {
    std::string_view rest = *offered;
    while (!rest.empty() && chosen.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      for (const auto& p : options.subprotocols)
        if (item == p) chosen = p;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }

  auto conn =
      std::make_shared<WsConnectionImpl>(std::move(socket), std::move(hs), chosen, options, std::move(keep), send_watch);
  auto& ws = conn->ws();
  ws.read_message_max(options.max_message_size);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
  {
    asio::steady_timer timer(executor, options.handshake_timeout);
    timer.async_wait([c = std::weak_ptr(conn)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = c.lock()) s->abort();
    });
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    timer.cancel();
    if (ec) {
      LOG_DEBUG(lg, "WebSocket handshake failed: %s", ec.message());
      ocpp_cs::metrics::increment(options.counters.upgrade_failed);
      co_return nullptr;
    }
  }
  co_return conn;
}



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
    LOG_ERROR(ws_server_log(), "Connection handler failed: %s", e.what());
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
  co_return co_await upgrade(ByteStream(std::move(socket)), std::move(hs), nullptr);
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
  auto& lg = ws_server_log();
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

}  // namespace net
