#include "net/overload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool RateLimitedLog::due(std::size_t& held_back) {
  const auto now = std::chrono::steady_clock::now();
  if (ever_ && now - last_ < period_) {
    ++held_back_;
    return false;
  }
  ever_ = true;
  last_ = now;
  held_back = held_back_;
  held_back_ = 0;
  return true;
}

asio::awaitable<void> refuse_unavailable(tcp::socket socket, std::string_view body) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 10\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
  limit.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  });
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  if (!wec) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Closing with the request still unread would reset the connection and could lose the
    // answer on the client's side: drain until the client closes or the limit passes.
    std::array<char, 4096> sink;
    for (;;) {
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
  }
  limit.cancel();
  boost::system::error_code ec;
  socket.close(ec);
}

std::chrono::milliseconds accept_backoff(const boost::system::error_code& ec) {
  if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
    return std::chrono::milliseconds(100);
  return std::chrono::milliseconds(10);
}

}  // namespace net
