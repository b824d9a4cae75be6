#pragma once
// What both servers do when they cannot take another connection: refuse it with an answer the
// client understands, say so without flooding the log, and back off when accept itself fails.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace net {

// Lets a warning through at most once per period; counts what it held back meanwhile.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::steady_clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  // True when the line may be written now; `held_back` then tells how many were not.
  bool due(std::size_t& held_back);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_{};
  std::size_t held_back_ = 0;
  bool ever_ = false;
};

// Answers "503 Service Unavailable" on a just-accepted socket without reading its request, then
// closes it; bounded in time, so a client that never reads cannot hold the descriptor.
boost::asio::awaitable<void> refuse_unavailable(boost::asio::ip::tcp::socket socket, std::string_view body);

// How long to pause after a failed accept: out of descriptors retries slowly, anything else soon.
std::chrono::milliseconds accept_backoff(const boost::system::error_code& ec);

}  // namespace net
