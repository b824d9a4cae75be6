#pragma once
// Runs an HttpServer on 127.0.0.1 (free port) and a test coroutine against it on one event loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace net_test {

namespace asio = boost::asio;

// The loopback address of a test server's target.
inline std::string url(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One request through `client`. The request is built here as a named object: g++ 12 mishandles
// brace-initialised aggregate temporaries inside a co_await expression.
inline asio::awaitable<net::ClientResponse> fetch(net::HttpClient& client, std::string method, std::string url,
                                                  std::optional<std::string> body = std::nullopt,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  co_return co_await client.request(req, timeout);
}

struct Harness {
  asio::io_context ioc{1};
  std::shared_ptr<net::Router> router = std::make_shared<net::Router>();
  net::HttpServerOptions options{.host = "127.0.0.1", .port = 0};
  std::unique_ptr<net::HttpServer> server;

  net::HttpServer& make_server() {
    server = std::make_unique<net::HttpServer>(ioc.get_executor(), router, options);
    return *server;
  }

  // Starts the server, runs `body` once it listens, stops the server when `body` ends and
  // returns when the server's run has ended. Rethrows a failure of either; bounded in time.
  void serve(std::function<asio::awaitable<void>(std::uint16_t port)> body,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!server) make_server();
    std::exception_ptr body_error, server_error;
    bool server_done = false;
    server->on_listening([&](std::uint16_t port) {
      asio::co_spawn(ioc, body(port), [&](std::exception_ptr e) {
        body_error = e;
        server->stop();
      });
    });
    asio::co_spawn(ioc, server->run(), [&](std::exception_ptr e) {
      server_error = e;
      server_done = true;
    });
    ioc.run_for(limit);
    EXPECT_TRUE(server_done) << "server did not stop in time";
    if (body_error) std::rethrow_exception(body_error);
    if (server_error) std::rethrow_exception(server_error);
  }
};

}  // namespace net_test
