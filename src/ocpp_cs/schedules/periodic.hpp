#pragma once
// Jobs that run periodically on the event loop: the machinery, whatever the job.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ocpp_cs::schedules {

// The periodic jobs of one service, ended together when its HTTP server shuts down.
class PeriodicJobs {
 public:
  PeriodicJobs() = default;
  PeriodicJobs(const PeriodicJobs&) = delete;
  PeriodicJobs& operator=(const PeriodicJobs&) = delete;
  ~PeriodicJobs() { stop(); }

  // Starts `job` on the current executor: first after `first_wait`, then `period` after the end
  // of each run, until `stop`. Runs never overlap; a failed run is logged and the job goes on.
  boost::asio::awaitable<void> start(std::string name, std::function<boost::asio::awaitable<void>()> job,
                                     std::chrono::steady_clock::duration period,
                                     std::chrono::steady_clock::duration first_wait = {});

  // Ends every job started so far. A run in progress finishes first.
  void stop();

  struct JobState;

 private:
  std::vector<std::shared_ptr<JobState>> running_;
};

}  // namespace ocpp_cs::schedules
