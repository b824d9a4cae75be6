#pragma once
// Running a session's operation under a time limit, reporting a time-out or a closed connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "base/logging.hpp"
#include "base/task.hpp"
#include "ocpp/connection.hpp"
#include "ocpp/session.hpp"

namespace ocpp_cs {

// Runs `op` to its end within `limit_seconds`. On the limit, or when the operation itself fails
// with a TimeoutError, logs "Task %s timed out after %s seconds"; when the connection closed
// under it, logs "Connection was closed while running the task %s". Other failures pass on.
template <class T>
boost::asio::awaitable<void> run_task_with_timeout(boost::asio::awaitable<T> op, std::string name,
                                                   double limit_seconds) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& lg = log::get("ocpp_cs.utils.task");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(limit_seconds)));
  try {
    auto res = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    if (res.index() == 1) LOG_ERROR(lg, "Task %s timed out after %s seconds", name, seconds_text(limit_seconds));
  } catch (const ocpp::TimeoutError&) {
    LOG_ERROR(lg, "Task %s timed out after %s seconds", name, seconds_text(limit_seconds));
  } catch (const ocpp::ConnectionClosedError&) {
    LOG_ERROR(lg, "Connection was closed while running the task %s", name);
  }
}

}  // namespace ocpp_cs
