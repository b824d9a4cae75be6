#pragma once
// The HTTP server of the control API: one coroutine per connection on the caller's event loop,
// keep-alive, a body size limit, start-up and shut-down steps, and a graceful stop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/router.hpp"

namespace net {

struct HttpServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8000;                 // 0 picks a free port (see HttpServer::port)
  std::size_t body_limit = 1024 * 1024;      // larger bodies are answered with 413
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};   // keep-alive wait for the next request
  std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};     // requests in progress may finish
  std::size_t max_connections = 0;  // connections served at once; more are answered 503. 0: no cap
};

class HttpServer {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;

  HttpServer(boost::asio::any_io_executor ex, std::shared_ptr<const Router> router, HttpServerOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Steps run in the order added: start-up steps before the server listens, shut-down steps after
  // the last connection ended. A failing start-up step ends `run` with its error, unserved.
  void on_startup(Step step);
  void on_shutdown(Step step);
  // Called once the socket listens, with the bound port.
  void on_listening(std::function<void(std::uint16_t port)> cb);

  // Start-up steps, listen, serve until `stop`, close connections, shut-down steps.
  boost::asio::awaitable<void> run();

  // Stops accepting; idle keep-alive connections close at once, requests in progress finish (at
  // most `stop_grace`), then `run` returns. Safe to call before `run` ends or more than once.
  void stop();

  std::uint16_t port() const;            // 0 until listening
  std::size_t connections_accepted() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
