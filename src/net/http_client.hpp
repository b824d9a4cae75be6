#pragma once
// HTTP/1.1 client for requests to the backend service: plain TCP or TLS (peer certificate checked
// against the system trust store, which SSL_CERT_FILE / SSL_CERT_DIR may replace), keep-alive
// connections reused per host and port, one time-out per request. Runs on the caller's event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http_message.hpp"

namespace net {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};                     // full URL: http://host:port/path?query or https://...
  HeaderList headers{};
  std::optional<std::string> body{};     // sent as it stands; no body when absent
};

struct ClientResponse {
  unsigned status = 0;
  HeaderList headers{};
  std::string body{};
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The client has been closed (or cannot be used any more): the caller should make a new one.
struct ClientClosedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request failed on its way: bad URL, name lookup, connection refused or lost, TLS failure,
// a malformed answer, or the time-out.
struct TransportError : std::runtime_error {
  TransportError(const std::string& what, bool timed_out = false)
      : std::runtime_error(what), timed_out(timed_out) {}
  bool timed_out;
};

struct HttpClientOptions {
  std::size_t max_idle_per_host = 8;     // kept-alive connections beyond this are closed
  std::size_t response_body_limit = 64 * 1024 * 1024;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor ex, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Build `req` as a named object before `co_await`: g++ 12 mishandles brace-initialised aggregate
  // temporaries inside a co_await expression.
  // Sends the request and reads the whole answer (any status) within `timeout`, counting name
  // lookup, connecting, TLS handshake, writing and reading. Throws ClientClosedError after
  // `close`, TransportError for every failure on the way.
  boost::asio::awaitable<ClientResponse> request(const ClientRequest& req,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Closes the kept connections; later requests throw ClientClosedError. Requests in progress
  // finish on their own connections.
  void close();
  bool is_closed() const;

  std::size_t connections_opened() const;   // new connections made so far
  std::size_t idle_connections() const;     // kept for reuse now

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
