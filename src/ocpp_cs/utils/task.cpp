/*
 * Suspends the calling coroutine on a steady timer of its own executor, leaving the thread free
 * meanwhile.
 */
#include "ocpp_cs/utils/task.hpp"

#include <boost/asio/redirect_error.hpp>

namespace ocpp_cs {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace ocpp_cs
