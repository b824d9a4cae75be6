/*
 * Sends one HTTP/1.1 request per call, over a kept-alive connection when a usable one is idle and
 * over a new one otherwise. The URL is parsed into a target whose scheme, host and port form the
 * key of the idle pool; a new connection goes through name lookup, TCP connect and, for https, the
 * TLS handshake. One absolute deadline, fixed when the request starts, bounds all these steps as
 * well as the write and the read. Failures leave as exceptions, and the connection, owned by the
 * coroutine, closes as they unwind it. The pool, the counter and the closed flag have no lock, so
 * calls must not overlap on different threads.
 */
#include "net/http_client.hpp"
#include "net/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <map>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
  bool tls = false;
  std::string host;           // name or address, without brackets
  std::string port;
  std::string host_header;    // host[:port] as written in the URL
  std::string path_and_query;
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

Target parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) throw TransportError("Invalid URL '" + url + "': " + u.error().message());
  Target t;
  const auto scheme = u->scheme_id();
  if (scheme == boost::urls::scheme::https) t.tls = true;
  else if (scheme != boost::urls::scheme::http) throw TransportError("Unsupported URL scheme in '" + url + "'");
  // The resolver and make_address take an IPv6 address without brackets: "[::1]" becomes "::1"
  // here, while host_header keeps the brackets.
  t.host = u->host_address();
  if (t.host.empty()) throw TransportError("No host in URL '" + url + "'");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path_and_query = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path_and_query += "?" + std::string(u->encoded_query());
  return t;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Adds the category and number to the text, such as "Connection refused [system:111]" on Linux,
// because equal numbers mean different things in different categories.
std::string describe(const boost::system::error_code& ec) {
  return ec.message() + " [" + ec.category().name() + ":" + std::to_string(ec.value()) + "]";
}

// Whether an idle kept-alive connection is still open, asked before anything is written on it.
// Only then is a request provably unsent when the server has closed it: once written, a request
// may have been processed even if no answer comes, and sending it again could do it twice.
bool idle_connection_open(tcp::socket& socket) {
  char byte;
  // MSG_PEEK leaves a waiting byte in the socket and MSG_DONTWAIT returns at once, so the check
  // neither consumes data nor blocks the event loop.
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;  // the server closed it
  if (n > 0) return false;   // bytes nobody asked for (a TLS close notice, a stray answer): not reusable
  // No data yet on an open connection shows up as one of these two errors; another error means the
  // connection is broken.
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  // connect fills either plain or tls by the URL's scheme, and the rest of the code tests tls to
  // choose its path. The buffer belongs to the connection because a read may take in more bytes
  // than the current answer needs.
  struct Conn {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    ~Conn() {
      boost::system::error_code ec;
      lowest().socket().close(ec);
    }
  };
  using ConnPtr = std::unique_ptr<Conn>;

  Impl(asio::any_io_executor e, HttpClientOptions o) : ex(std::move(e)), opts(o) {}

  asio::any_io_executor ex;
  HttpClientOptions opts;
  std::optional<ssl::context> tls_ctx;   // made on the first TLS request; loads the trust store
  // Connections with no request in progress, by Target::key(). A request moves its connection out
  // of here, so two requests cannot share one.
  std::map<std::string, std::vector<ConnPtr>> idle;
  bool closed = false;
  std::size_t opened = 0;

  ssl::context& tls_context() {
    if (!tls_ctx) {
      tls_ctx.emplace(ssl::context::tls_client);
      tls_ctx->set_default_verify_paths();
      tls_ctx->set_verify_mode(ssl::verify_peer);
    }
    return *tls_ctx;
  }

  ConnPtr take_idle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    while (!it->second.empty()) {
      // Takes the most recently returned connection first, as it is the least likely to have been
      // closed by the server for idleness. One that fails the check is destroyed at the end of the
      // turn, which closes its socket.
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (idle_connection_open(c->lowest().socket())) return c;
    }
    return nullptr;
  }

  void give_back(const std::string& key, ConnPtr c) {
    // A request that was running when close() was called must not refill the pool; returning here
    // destroys c and closes its socket. The same happens below when the list is full.
    if (closed) return;
    auto& list = idle[key];
    if (list.size() < opts.max_idle_per_host) list.push_back(std::move(c));
  }

  asio::awaitable<tcp::resolver::results_type> resolve(const Target& t, Clock::time_point deadline) {
    // Shared with the timer's handler, which can still run after this coroutine has moved on: if
    // the timer has already expired, timer.cancel() no longer stops a queued handler.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, deadline);
    // Name lookup has no time-out of its own; the timer cancels it.
    timer.async_wait([resolver, timed_out](boost::system::error_code ec) {
      if (!ec) {
        *timed_out = true;
        resolver->cancel();
      }
    });
    auto [ec, results] = co_await resolver->async_resolve(t.host, t.port, use_tuple);
    timer.cancel();
    // Tested before ec, because the timer's cancellation arrives as an aborted lookup and would
    // otherwise be reported as a failure to resolve.
    if (*timed_out) throw TransportError("Request timed out while resolving " + t.host, true);
    if (ec) throw TransportError("Cannot resolve " + t.host + ": " + describe(ec));
    co_return results;
  }

  asio::awaitable<ConnPtr> connect(const Target& t, Clock::time_point deadline) {
    auto results = co_await resolve(t, deadline);
    auto c = std::make_unique<Conn>();
    if (t.tls) c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, tls_context());
    else c->plain = std::make_unique<beast::tcp_stream>(ex);
    // Counted before the attempt, so a connection that is refused or fails its handshake counts
    // too, but a failed name lookup does not.
    ++opened;

    // Covers the TCP connect and the handshake below together, since the expiry is a point in time
    // that is not renewed between them.
    c->lowest().expires_at(deadline);
    auto [ec, ep] = co_await c->lowest().async_connect(results, use_tuple);
    if (ec == beast::error::timeout) throw TransportError("Request timed out connecting to " + t.key(), true);
    if (ec) throw TransportError("Cannot connect to " + t.host + ":" + t.port + ": " + describe(ec));

    if (t.tls) {
      auto* native = c->tls->native_handle();
      // The server name extension carries host names only, not addresses. It must be set before
      // the handshake, as the server picks its certificate by it.
      if (!is_ip_address(t.host) && !SSL_set_tlsext_host_name(native, t.host.c_str()))
        throw TransportError("Cannot set TLS server name " + t.host);
      c->tls->set_verify_mode(ssl::verify_peer);
      // verify_peer alone checks that the certificate chain leads to a trusted root; this callback
      // also requires the certificate to be for this host. Without it, a valid certificate of
      // another host would pass.
      c->tls->set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, use_tuple);
      if (hec == beast::error::timeout) throw TransportError("Request timed out in TLS handshake with " + t.key(), true);
      if (hec) throw TransportError("TLS handshake with " + t.host + ":" + t.port + " failed: " + describe(hec));
    }
    co_return c;
  }

  static http::request<http::string_body> to_beast(const ClientRequest& req, const Target& t) {
    http::request<http::string_body> out;
    const auto verb = http::string_to_verb(req.method);
    // Beast's method() throws for verb::unknown, so a method it has no constant for goes out as
    // text.
    if (verb == http::verb::unknown) out.method_string(req.method);
    else out.method(verb);
    out.target(t.path_and_query);
    out.version(11);
    out.set(http::field::host, t.host_header);
    out.set(http::field::user_agent, "ocpp-cs");
    // Applied after Host and User-Agent, so the caller's fields replace these defaults. As set()
    // replaces, the last of several fields with one name wins.
    for (const auto& [k, v] : req.headers) out.set(k, v);
    if (req.body) out.body() = *req.body;
    out.keep_alive(true);
    // Derives the length fields from the body, so it has to follow the body's assignment.
    out.prepare_payload();
    return out;
  }

  // Takes self and req by value: both live in the coroutine frame, so the client or the caller's
  // request may go away while this runs. The body starts only when awaited, and so does the
  // time-out.
  static asio::awaitable<ClientResponse> request(std::shared_ptr<Impl> self, ClientRequest req,
                                                 std::chrono::milliseconds timeout) {
    if (self->closed) throw ClientClosedError("HTTP client has been closed");
    const auto deadline = Clock::now() + timeout;
    const Target t = parse_target(req.url);
    const auto key = t.key();
    auto out = to_beast(req, t);

    {
      // The idle check happens before writing; after that, a failure is reported and not retried,
      // even on a reused connection.
      auto conn = self->take_idle(key);
      if (!conn) conn = co_await self->connect(t, deadline);
      auto& lowest = conn->lowest();

      lowest.expires_at(deadline);
      auto [wec, wn] = conn->tls ? co_await http::async_write(*conn->tls, out, use_tuple)
                                 : co_await http::async_write(*conn->plain, out, use_tuple);
      if (wec == beast::error::timeout) throw TransportError("Request timed out sending to " + key, true);
      if (wec) throw TransportError("Sending the request to " + key + " failed: " + describe(wec));

      http::response_parser<http::string_body> parser;
      // A longer body makes the read below fail, which ends as a TransportError and drops the
      // connection.
      parser.body_limit(self->opts.response_body_limit);
      lowest.expires_at(deadline);
      auto [rec, rn] = conn->tls ? co_await http::async_read(*conn->tls, conn->buffer, parser, use_tuple)
                                 : co_await http::async_read(*conn->plain, conn->buffer, parser, use_tuple);
      if (rec == beast::error::timeout) throw TransportError("Request timed out waiting for " + key, true);
      if (rec) throw TransportError("Reading the answer of " + key + " failed: " + describe(rec));

      auto& in = parser.get();
      ClientResponse res;
      res.status = in.result_int();
      for (const auto& f : in) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      res.body = std::move(in.body());
      // Takes this request's deadline off the stream before it goes idle; the next request sets
      // its own.
      lowest.expires_never();
      // Reached only after a complete answer. If the server asked to close, conn is destroyed on
      // return instead.
      if (in.keep_alive()) self->give_back(key, std::move(conn));
      co_return res;
    }
  }
};

HttpClient::HttpClient(asio::any_io_executor ex, HttpClientOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), opts)) {}

HttpClient::~HttpClient() { close(); }

asio::awaitable<ClientResponse> HttpClient::request(const ClientRequest& req, std::chrono::milliseconds timeout) {
  return Impl::request(impl_, req, timeout);
}

// Clearing the map destroys the idle connections and so closes their sockets. Running requests
// hold their own connection and a share of Impl, and give_back sees the flag when they finish.
void HttpClient::close() {
  impl_->closed = true;
  impl_->idle.clear();
}

bool HttpClient::is_closed() const { return impl_->closed; }
std::size_t HttpClient::connections_opened() const { return impl_->opened; }

std::size_t HttpClient::idle_connections() const {
  std::size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

}  // namespace net
