#pragma once
// Running operations under a time limit, and starting detached tasks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "ocpp_cs/utils/errors.hpp"
#include "ocpp_cs/utils/logging.hpp"

namespace ocpp_cs {

// Sleeps on the event loop.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A limit as its caller wrote it: 60, not 60.0; a fraction keeps its digits (0.3).
std::string seconds_text(double seconds);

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
  } catch (const TimeoutError&) {
    LOG_ERROR(lg, "Task %s timed out after %s seconds", name, seconds_text(limit_seconds));
  } catch (const ConnectionClosedError&) {
    LOG_ERROR(lg, "Connection was closed while running the task %s", name);
  }
}

// Starts a task that nobody waits for; its failure ends it unreported.
template <class Executor, class T>
void spawn_detached(const Executor& ex, boost::asio::awaitable<T> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr, auto&&...) {});
}
template <class Executor>
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

}  // namespace ocpp_cs
