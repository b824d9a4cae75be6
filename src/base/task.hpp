#pragma once
// Sleeping on the event loop, time limits as text, and starting tasks nobody waits for.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace ocpp_cs {

// Sleeps on the event loop.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A limit as its caller wrote it: 60, not 60.0; a fraction keeps its digits (0.3).
std::string seconds_text(double seconds);

// Logs the failure of a task nobody waits for ("Task %s failed: %s"); nothing for a success.
void report_failure(std::exception_ptr failure, std::string_view task);

// Starts a task that nobody waits for; its failure is logged under `name`, never dropped.
template <class Executor, class T>
void spawn_detached(const Executor& ex, boost::asio::awaitable<T> task, std::string name) {
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name)](std::exception_ptr e, auto&&...) { report_failure(e, name); });
}
template <class Executor>
void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task, std::string name) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) { report_failure(e, name); });
}

}  // namespace ocpp_cs
