#pragma once
// Running a session's operation under a time limit, reporting a time-out or a closed connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>

#include "base/logging.hpp"
#include "base/task.hpp"
#include "ocpp/connection.hpp"
#include "ocpp/session.hpp"

namespace ocpp_cs {

namespace detail {
template <class T>
boost::asio::awaitable<std::exception_ptr> failure_of(boost::asio::awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}
}  // namespace detail

// Runs `op` to its end within `limit_seconds`. On the limit, or when the operation itself fails
// with a TimeoutError, logs "Task %s timed out after %s seconds"; when the connection closed
// under it, logs "Connection was closed while running the task %s". Other failures pass on.
template <class T>
boost::asio::awaitable<void> run_task_with_timeout(boost::asio::awaitable<T> op, std::string name,
                                                   double limit_seconds) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& lg = log::named<"ocpp_cs.utils.task">();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(limit_seconds)));
  try {
    // The operation's failure comes back as a value: "||" waits for one *success*, so a failure
    // thrown at once would otherwise be held until the limit ran out. The timer's end is a value
    // too: cancelled when the operation wins, it would otherwise throw on every run.
    auto res = co_await (detail::failure_of(std::move(op)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (res.index() == 1) LOG_ERROR(lg, "Task %s timed out after %s seconds", name, seconds_text(limit_seconds));
    else if (auto failure = std::get<0>(res)) std::rethrow_exception(failure);
  } catch (const ocpp::TimeoutError&) {
    LOG_ERROR(lg, "Task %s timed out after %s seconds", name, seconds_text(limit_seconds));
  } catch (const ocpp::ConnectionClosedError&) {
    LOG_ERROR(lg, "Connection was closed while running the task %s", name);
  }
}

}  // namespace ocpp_cs
