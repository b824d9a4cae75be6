#pragma once
// Jobs that run periodically on the event loop: the machinery, whatever the job.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace ocpp_cs::schedules {

// Ends every periodic job (the HTTP server shuts down). A run in progress finishes first.
void stop_periodic_tasks();

// Starts `job` on the current executor: first after `first_wait`, then `period` after the end
// of each run, until `stop_periodic_tasks`. Runs never overlap; a failed run is logged and the
// job goes on.
boost::asio::awaitable<void> start_periodic_job(std::string name, std::function<boost::asio::awaitable<void>()> job,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::duration first_wait = {});

}  // namespace ocpp_cs::schedules
