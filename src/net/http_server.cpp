/*
 * Accepts HTTP connections up to a limit and serves each in its own coroutine, which reads a
 * request, turns it into the library-free form, dispatches it through the router and writes the
 * answer, repeating while keep-alive holds. The run coroutine orders the whole life: startup
 * steps, listening, accepting, stopping, a grace period for open connections, then shutdown steps.
 * A stop sets a flag and closes the acceptor and the idle sockets, so pending operations fail and
 * their loops notice the flag. This state has no lock, which is why a stop is posted to the
 * executor.
 */
#include "net/http_server.hpp"
#include "net/loggers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <set>

#include "net/overload.hpp"
#include "base/task.hpp"
#include "base/logging.hpp"
#include "base/text_form.hpp"
#include "net/coro.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds the sending of one whole answer, so a peer that stops reading cannot hold its connection
// for good.
constexpr auto kWriteTimeout = std::chrono::seconds(30);


using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

// The request as endpoints see it; nothing when its target cannot be read.
std::optional<Request> to_request(BeastRequest& in) {
  HeaderList headers;
  for (const auto& f : in) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The body is moved out, not copied, so `in` must not be asked for it afterwards.
  return make_request(std::string(in.method_string()), std::string(in.target()), std::move(headers),
                      std::move(in.body()));
}

BeastResponse to_beast(const Response& res, unsigned version, bool keep_alive) {
  BeastResponse out{static_cast<http::status>(res.status), version};
  out.set(http::field::content_type, res.content_type);
  // insert() adds where set() would replace, so repeated fields such as Set-Cookie all go out.
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = res.raw ? *res.raw : ocpp_cs::dump_json(res.json, ocpp_cs::kCompactJson);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// The last argument marks the connection as closing, and serve leaves its loop after sending one
// of these.
BeastResponse plain_error(unsigned status, std::string_view detail, unsigned version) {
  return to_beast(Response::json_body(boost::json::object{{"detail", detail}}, status), version, false);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool busy = false;  // between reading a request and writing its answer
  };

  // acceptor and changed are built from the member ex, since e has been moved from; ex must
  // therefore stay declared before them.
  Impl(asio::any_io_executor e, std::shared_ptr<const Router> r, HttpServerOptions o)
      : ex(std::move(e)), router(std::move(r)), opts(std::move(o)), acceptor(ex), changed(ex) {}

  asio::any_io_executor ex;
  std::shared_ptr<const Router> router;
  HttpServerOptions opts;
  std::vector<Step> startup, shutdown;
  std::function<void(std::uint16_t)> listening_cb;
  tcp::acceptor acceptor;
  asio::steady_timer changed;  // woken whenever a connection ends or a stop is asked
  std::set<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  std::uint16_t port = 0;
  std::size_t accepted = 0;
  RateLimitedLog accept_failures, refusals;
  // Refusals being answered right now. They are not in conns, so they neither count towards the
  // limit nor delay a stop.
  std::size_t refusing = 0;

  // The timer serves as a condition variable: cancelling it completes a pending wait early and
  // does nothing when nobody waits, so the waiter must test its condition before waiting.
  void wake() { changed.cancel(); }

  // Runs from stop() and again from run(), and only the first call acts. Closing the acceptor
  // completes the pending accept with an error, which lets accept_loop see the flag. Connections
  // leave conns later, in their completion handlers, so the set does not change under the loop
  // below.
  void do_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    // Idle keep-alive connections have nothing to finish; busy ones close after their answer.
    for (const auto& c : conns)
      if (!c->busy) c->stream.socket().close(ec);
    wake();
  }

  tcp::endpoint endpoint() const {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(opts.host, ec);
    // A literal address needs no lookup. Other names are resolved with a blocking call, made once
    // before accepting starts, and the first result is used.
    if (!ec) return {addr, opts.port};
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(opts.host, std::to_string(opts.port));
    return results.begin()->endpoint();
  }

  void listen() {
    const auto ep = endpoint();
    acceptor.open(ep.protocol());
    // Must come before bind: it lets a restarted server take the port while old connections are
    // still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // With opts.port 0 the system chooses the port, so the real one is read back from the socket.
    // The callback runs once clients can already connect.
    port = acceptor.local_endpoint().port();
    if (listening_cb) listening_cb(port);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      // Tested before ec, because a stop makes the accept fail too and that is not worth a
      // warning. A socket accepted at that moment closes as it goes out of scope.
      if (stopping) break;
      if (ec) {
        // Out of descriptors and the like: pause rather than spin.
        if (std::size_t held; accept_failures.due(held))
          LOG_WARNING(http_server_log(), "Accepting a connection failed: %s (%d more since the last report)", ec.message(), held);
        asio::steady_timer t(ex, accept_backoff(ec));
        co_await t.async_wait(use_tuple);
        continue;
      }
      // A limit of 0 means none. With a limit of 100, the connection that arrives while 100 are
      // open is refused.
      if (opts.max_connections != 0 && conns.size() >= opts.max_connections) {
        if (std::size_t held; refusals.due(held))
          LOG_WARNING(http_server_log(), "Connection limit of %d HTTP connections reached: refusing new ones (%d more since the last report)",
                      opts.max_connections, held);
        // At most 64 refusals are answered at a time, so a flood cannot pile up coroutines; beyond
        // that the socket is closed without an answer.
        if (refusing < 64) {
          ++refusing;
          asio::co_spawn(ex, refuse_unavailable(std::move(sock), "Too many connections. Try again later."),
                         [self](std::exception_ptr e) {
                           --self->refusing;
                           ocpp_cs::report_failure(e, "refuse_http_connection");
                         });
        }
        continue;
      }
      ++accepted;
      auto c = std::make_shared<Conn>(std::move(sock));
      // Inserted before serve starts, so the connection counts towards the limit and a stop can
      // find it. The handler below runs whether serve returns or throws; without its erase the
      // slot would stay taken, and without its wake a stop would sit out the full grace period.
      conns.insert(c);
      asio::co_spawn(ex, serve(self, c), [self, c](std::exception_ptr e) {
        ocpp_cs::report_failure(e, "serve_http_connection");
        self->conns.erase(c);
        self->wake();
      });
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) {
    // Kept across requests: a read may take in the start of the next pipelined request, which the
    // next turn then parses from here.
    beast::flat_buffer buffer;
    while (!self->stopping) {
      // Covers the whole read, so a stop also closes a connection whose request has only partly
      // arrived.
      c->busy = false;
      http::request_parser<http::string_body> parser;
      parser.body_limit(self->opts.body_limit);
      // Set once per request, so it limits both the idle wait and the time to receive the complete
      // request.
      c->stream.expires_after(self->opts.idle_timeout);
      auto [ec, n] = co_await http::async_read(c->stream, buffer, parser, use_tuple);
      // Has to come before the next test, which would match this error too and answer 400. Setting
      // busy keeps a stop from closing the socket during the answer.
      if (ec == http::error::body_limit) {
        c->busy = true;
        co_await write(c, plain_error(413, "Request Entity Too Large", parser.get().version()));
        break;
      }
      // Errors of the HTTP category are malformed input and get a 400. The two exceptions mean
      // that the peer closed, between requests or inside one, so they fall through to the plain
      // break. The version is fixed at 1.1 because the request's own may not have been read.
      if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        c->busy = true;
        co_await write(c, plain_error(400, "Invalid HTTP request received.", 11));
        break;
      }
      if (ec) break;  // peer closed, idle time-out, or the stop closed the socket

      c->busy = true;
      auto& in = parser.get();
      const unsigned version = in.version();
      const bool keep = in.keep_alive();
      auto req = to_request(in);
      if (!req) {
        co_await write(c, plain_error(400, "Invalid HTTP request received.", version));
        break;
      }
      Response res = co_await dispatch(*self->router, *req);
      // Worked out after the handler has run, so a stop asked meanwhile makes this answer announce
      // the close.
      const bool again = keep && !self->stopping;
      if (!co_await write(c, to_beast(res, version, again)) || !again) break;
    }
    boost::system::error_code ec;
    // Ends the sending side first, so the peer sees the end of the stream after the last answer.
    // The error is ignored because a stop may already have closed the socket.
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.close();
  }

  // Takes the response by value: it stays in this coroutine's frame until the asynchronous write
  // has finished with it. Returns false on an error or the time-out.
  static asio::awaitable<bool> write(std::shared_ptr<Conn> c, BeastResponse res) {
    c->stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(c->stream, res, use_tuple);
    co_return !ec;
  }

  asio::awaitable<void> wait_for_connections() {
    const auto deadline = std::chrono::steady_clock::now() + opts.stop_grace;
    while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
      // Each connection that ends cancels this wait, and the loop tests again; if none does, the
      // timer runs out at the deadline and the loop ends.
      changed.expires_at(deadline);
      co_await changed.async_wait(use_tuple);
    }
    // Whatever is still running after the grace period loses its connection.
    boost::system::error_code ec;
    // Pending reads and writes fail, but their coroutines are not waited for, so a slow handler
    // may still be running when the shutdown steps begin.
    for (const auto& c : conns) c->stream.socket().close(ec);
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    for (auto& step : self->startup) co_await step();
    // co_await is not allowed inside a catch block, so a failure to listen is stored, the shutdown
    // steps run, and it is rethrown at the end.
    std::exception_ptr failure;
    // A stop asked during startup skips listening, but the shutdown steps still run.
    if (!self->stopping) {
      try {
        self->listen();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) co_await self->accept_loop();
      self->do_stop();
      co_await self->wait_for_connections();
    }
    for (auto& step : self->shutdown) co_await step();
    if (failure) std::rethrow_exception(failure);
  }
};

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<const Router> router, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(router), std::move(opts))) {}

HttpServer::~HttpServer() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// Steps run one after another in the order added. Add them before run() starts, as it iterates
// over these lists.
void HttpServer::on_startup(Step step) { impl_->startup.push_back(std::move(step)); }
void HttpServer::on_shutdown(Step step) { impl_->shutdown.push_back(std::move(step)); }
void HttpServer::on_listening(std::function<void(std::uint16_t)> cb) { impl_->listening_cb = std::move(cb); }

asio::awaitable<void> HttpServer::run() { return Impl::run(impl_); }

// Returns before the stop has happened. The posted handler holds a share of Impl, so it can run
// even if the server object is gone by then.
void HttpServer::stop() {
  asio::post(impl_->ex, [self = impl_] { self->do_stop(); });
}

// 0 until listening has succeeded.
std::uint16_t HttpServer::port() const { return impl_->port; }
std::size_t HttpServer::connections_accepted() const { return impl_->accepted; }

}  // namespace net
