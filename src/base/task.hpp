#pragma once
// Sleeping on the event loop, time limits as text, and starting detached tasks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <string>

namespace ocpp_cs {

// Sleeps on the event loop.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A limit as its caller wrote it: 60, not 60.0; a fraction keeps its digits (0.3).
std::string seconds_text(double seconds);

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
